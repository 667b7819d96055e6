#include "floppylib/floppyLib.h"

#include <iterator>

namespace {

const char *const kDefaultDevices[] = {"/dev/fd0", "/dev/fd1", "/dev/fd2", "/dev/fd3"};

}  // namespace

extern "C" const char *FloppyLib_DefaultDevice(uint32_t index)
{
   return index < std::size(kDefaultDevices) ? kDefaultDevices[index] : kDefaultDevices[0];
}
