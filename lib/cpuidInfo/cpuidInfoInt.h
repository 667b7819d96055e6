/*
 * Private to the CPUID library: register access shared by its modules.
 */
#ifndef CPUIDINFO_CPUIDINFOINT_H
#define CPUIDINFO_CPUIDINFOINT_H

#include <stdint.h>

#include "cpuidInfo/cpuidInfo.h"

namespace cpuidinfo {

inline bool Bit(uint32_t value, unsigned bit)
{
   return (value >> bit) & 1;
}

inline uint32_t Reg(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, CpuidReg reg)
{
   return CpuidInfo_GetReg(rec, leaf, subleaf, reg);
}

inline void Clear(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, CpuidReg reg, uint32_t bits)
{
   CpuidInfo_ClearBits(rec, leaf, subleaf, reg, bits);
}

}  // namespace cpuidinfo

#endif
