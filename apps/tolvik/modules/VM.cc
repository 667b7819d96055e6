/*
 * The VM module of tolvik's command table: creating a new VM, its
 * configuration and its first disk.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <stdio.h>

#include <stdexcept>
#include <string>

#include "file/file.h"
#include "guestOS/guestOS.h"
#include "log/log.h"
#include "tolvik/createDisk.h"
#include "tolvik/modules/modules.h"
#include "zestroOffline/zestroOffline.h"

namespace VM {
// Adds a command that creates a virtual machine on disk without a connection to a running one. The
// row built here routes the parsed options to Create, which settles the guest type, makes the
// directory if needed, writes the .tqx configuration and then a .tqdk disk beside it. The guest
// type's properties supply the disk's size and adapter. Bad input, an existing configuration or a
// failure to make the directory or configuration throws, so the disk step is not reached.
const Argument *ModuleRow();
void Create(const NRVManage::Variant &name, const NRVManage::Variant &dirPath,
            const NRVManage::Variant &guestType, const NRVManage::Variant &customGuestType);
}

namespace {

using NRVManage::Enum;

Enum GuestTypes()
{
   // The entries start at 1 and the default is 0, which matches none of them, so Create can read 0
   // as "-g was not given".
   return Enum({{"other6xlinux-64", 1},
                          {"windows11-64", 2},
                          {"windows9-64", 3},
                          {"centos9-64", 4},
                          {"centos8-64", 5},
                          {"debian13-64", 6},
                          {"debian12-64", 7},
                          {"fedora-64", 8},
                          {"rhel10-64", 9},
                          {"rhel9-64", 10},
                          {"opensuse-64", 11},
                          {"ubuntu-64", 12},
                          {"norvane-aurel-64", 13}},
                         0);
}

const char kCreateHelp[] = "Create VM.\n        e.g VM Create -n myVM -d ~/Desktop/ -g windows9-64 "
                           "\n            VM Create -n myVM -d ~/Desktop/ -c other5xlinux-64";

Argument BuildModuleRow()
{
   // The option order must match Create's parameters: -n, -d, -g, -c. Each default also sets the
   // value's type, so it has to agree with the type Create asks Get for: Enum for -g, std::string
   // for the others.
   return MakeModule(
      "VM", "VM related Operations",
      {MakeStandaloneCommand(
         "Create", kCreateHelp, 1, &VM::Create,
         {MakeKindOption("-n", "--name", ArgumentKind::Required, "Virtual machine name",
                         std::string()),
          MakeKindOption("-d", "--dirpath", ArgumentKind::Required,
                         "Directory path where Virtual machine will be created", std::string()),
          MakeKindOption("-g", "--guesttype", ArgumentKind::Optional, "guest os type", GuestTypes()),
          MakeKindOption("-c", "--custom-guesttype", ArgumentKind::Optional,
                         "any other guest os type", std::string())})});
}

std::string Join(const std::string &dir, const std::string &name)
{
   // "/vms/" and "/vms" both give "/vms/web.tqx" for the name "web.tqx". The empty test comes
   // first because back() on an empty string is undefined.
   return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

} // namespace

void VM::Create(const NRVManage::Variant &name, const NRVManage::Variant &dirPath,
                const NRVManage::Variant &guestType, const NRVManage::Variant &customGuestType)
{
   Log("Create VM");
   std::string vmName = NRVManage::Get<std::string>(name);
   std::string dir = NRVManage::Get<std::string>(dirPath);
   const Enum &guest = NRVManage::Get<Enum>(guestType);
   std::string custom = NRVManage::Get<std::string>(customGuestType);
   // Either option is enough. Past this test, an empty custom type means guest holds a listed
   // value, so Name() below has an entry to find.
   if (custom.empty() && guest.value == 0) {
      throw TolvikError<ErrorKind::BadInput>("VM Create: missing input guest type.\n");
   }
   // With both options given, -c wins and -g is ignored.
   std::string key = custom.empty() ? guest.Name() : custom;
   // A slash would make the name a path and put the files outside dir, so it is refused before
   // anything is created.
   if (vmName.find('/') != std::string::npos) {
      throw TolvikError<ErrorKind::BadInput>(
         "VM Create: check vm name input parameter and make sure it "
         "doesn't have special characters.\n");
   }
   GuestOSProperties props = {};
   if (!GuestOS_GetProperties(0, key.c_str(), 1024, &props)) {
      printf("%s no such valid gos key found.\n", key.c_str());
      // An unknown type is not an error: the VM is made as other5xlinux-64. Replacing key, and not
      // just props, keeps the guest type written to the configuration in step with the properties
      // used for the disk.
      key = "other5xlinux-64";
      GuestOS_GetProperties(0, key.c_str(), 1024, &props);
   }
   Log("Creating Guest VM having name <%s> guestType <%s> at path <%s>.\n", vmName.c_str(),
       key.c_str(), dir.c_str());
   if (!File_Exists(dir.c_str())) {
      Log("Creating path %s, as it does not exist.", dir.c_str());
      if (!File_CreateDirectoryHierarchy(dir.c_str(), nullptr)) {
         throw TolvikError<ErrorKind::Failure>(
            "VM Create: Failed to create directory " + dir + ".\n");
      }
   }
   std::string config = Join(dir, vmName + ".tqx");
   // Checked before the create call, so an existing VM's configuration stops the command.
   if (File_Exists(config.c_str())) {
      throw TolvikError<ErrorKind::Failure>(
         config + " tqx file already exists, delete it and rerun again.\n");
   }
   if (!ZestroOffline_CreateVM(nullptr, nullptr, config.c_str(), "i440bxHostBridge", 0, 0,
                               key.c_str(), false)) {
      /* No disk for a VM that has no configuration, and no success status. */
      printf("Create VM failed.\n");
      fflush(stdout);
      throw TolvikError<ErrorKind::Failure>("VM Create: Failed to create " + config + ".\n");
   }
   printf("TQX file is created, filepath: %s\n", config.c_str());
   // Pushes the path out before disk creation starts, even when stdout is a buffered pipe.
   fflush(stdout);
   // The size is passed as text with its unit: a diskSizeMB of 8192 becomes "8192MB".
   std::string size = std::to_string((unsigned long long)props.diskSizeMB) + "MB";
   // One set bit of the mask is enough to choose lsilogic.
   const char *adapter = (props.flags & GUESTOS_PROP_LSILOGIC_MASK) != 0 ? "lsilogic" : "buslogic";
   CreateDiskUtil(Join(dir, vmName + ".tqdk"), size, adapter, 0);
}

const Argument *VM::ModuleRow()
{
   // Built on the first call and kept until exit, so the returned pointer stays valid and callers
   // must not free it.
   static const Argument row = BuildModuleRow();
   return &row;
}

// Registers BuildModuleRow itself, not the row ModuleRow keeps. This runs before main, so a second
// module at rank 14 would abort every tolvik command.
TOLVIK_MODULE(VM, 14);
