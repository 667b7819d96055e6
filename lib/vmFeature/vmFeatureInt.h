/*
 * Walks shared by the two halves of the VM-feature library.
 */
#ifndef VMFEATURE_VMFEATUREINT_H
#define VMFEATURE_VMFEATUREINT_H

#include <functional>
#include <string>

#include "cpuidInfo/cpuidField.h"

namespace vmfeature {

/* Every CPUID field row in registration order. */
void CpuidFieldWalk(const std::function<void(const VMFeatureCpuidField *)> &fn);
/* "vpmc.genctr.<i>" or "vpmc.fixctr.<i>". */
std::string CounterName(bool fixed, uint32_t index);

}  // namespace vmfeature

#endif
