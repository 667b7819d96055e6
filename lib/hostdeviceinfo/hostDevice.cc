/*
 * HostDevice lists: records own their texts and PCI information; a list is
 * owned by whoever holds its head.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "hostdeviceinfo/hostDeviceInfo.h"
#include "core/safeAlloc.h"

namespace {

// Builds, copies, joins, reverses and frees singly linked chains of device records, and reads
// single fields of one record. A record owns its texts and PCI details, so copying duplicates each
// text and freeing releases them together with the record. Joining and reversing relink existing
// records and allocate nothing, so the old head pointers must no longer be used as separate lists.
HostDevicePciInfo *CopyPci(const HostDevicePciInfo *pci)
{
   if (pci == nullptr) {
      return nullptr;
   }
   HostDevicePciInfo *copy = static_cast<HostDevicePciInfo *>(Util_SafeCalloc(1, sizeof *copy));
   *copy = *pci;
   // The structure assignment above copied the source's text pointers; duplicating them keeps the
   // two records from freeing the same memory.
   copy->slot = Util_SafeStrdup(pci->slot);
   copy->vendorName = Util_SafeStrdup(pci->vendorName);
   return copy;
}

}  // namespace

extern "C" {

HostDevice *HostDevice_New(const char *name, const char *path, HostDevice *next)
{
   HostDevice *device = static_cast<HostDevice *>(Util_SafeCalloc(1, sizeof *device));
   device->name = Util_SafeStrdup(name);
   device->path = Util_SafeStrdup(path);
   device->next = next;
   return device;
}

void HostDevice_FreeList(HostDevice *list)
{
   while (list != nullptr) {
      // The link has to be read before its record is freed.
      HostDevice *next = list->next;
      free(list->name);
      free(list->path);
      free(list->longName);
      free(list->udi);
      if (list->pci != nullptr) {
         free(list->pci->slot);
         free(list->pci->vendorName);
         free(list->pci);
      }
      free(list);
      list = next;
   }
}

HostDevice *HostDevice_CopyList(const HostDevice *list)
{
   HostDevice *copy = nullptr;
   for (; list != nullptr; list = list->next) {
      // Each copy is put in front of the earlier ones, so A, B, C comes out as C, B, A.
      copy = HostDevice_New(list->name, list->path, copy);
      copy->longName = Util_SafeStrdup(list->longName);
      copy->udi = Util_SafeStrdup(list->udi);
      copy->scsi = list->scsi;
      copy->minor = list->minor;
      copy->pci = CopyPci(list->pci);
   }
   return copy;
}

HostDevice *HostDevice_AppendList(HostDevice *list1, HostDevice *list2)
{
   // An empty first list has no last record to link from, so the second list is the result.
   if (list1 == nullptr) {
      return list2;
   }
   HostDevice *last = list1;
   while (last->next != nullptr) {
      last = last->next;
   }
   last->next = list2;
   return list1;
}

HostDevice *HostDevice_ReverseList(HostDevice *list)
{
   HostDevice *reversed = nullptr;
   while (list != nullptr) {
      // Saved first, because the next line turns this link backwards.
      HostDevice *next = list->next;
      list->next = reversed;
      reversed = list;
      list = next;
   }
   return reversed;
}

const char *HostDevice_GetName(const HostDevice *device)
{
   return device->name;
}

const char *HostDevice_GetPath(const HostDevice *device)
{
   return device->path;
}

const char *HostDevice_GetLongName(const HostDevice *device)
{
   return device->longName;
}

bool HostDevice_GetSCSI(const HostDevice *device)
{
   return device->scsi != 0;
}

HostDevice *HostDevice_GetNext(const HostDevice *device)
{
   return device->next;
}

const HostDevicePciInfo *HostDevice_GetPciInfo(const HostDevice *device)
{
   return device->pci;
}

bool HostDevice_StartsWith(bool caseSensitive, const char *prefix, const char *text)
{
   // Only the prefix length is compared, so an empty prefix matches any text.
   size_t length = strlen(prefix);
   return caseSensitive ? strncmp(text, prefix, length) == 0
                        : strncasecmp(text, prefix, length) == 0;
}

}  // extern "C"
