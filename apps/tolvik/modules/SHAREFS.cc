/*
 * The SHAREFS module: the query of the folders a VM shares with its guest
 * and the setters of one folder, named by its share label
 * (sharedFolder<n>).  Every command works on a powered-off and on a
 * running VM.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <iostream>

#include "file/file.h"
#include "tolvik/devicePattern.h"
#include "tolvik/modules/moduleArguments.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"

using NRVManage::Cnx;
using NRVManage::Variant;

namespace SHAREFS {
const Argument *ModuleRow();
void Query(Cnx *cnx, const Variant &format);
void SetHostPath(Cnx *cnx, const Variant &label, const Variant &hostPath);
}

namespace {

namespace Dev = ZestroCpp::Devices::SHAREFS;

void RenderFolder(toml::table &t, const SHAREFS_SharedFolderInfo &f)
{
   TableInsertShown(t, &f, ZestroCpp::Shown::SHAREFS_SharedFolderInfo);
}

Argument Setter(const char *name, const char *help, Argument value, CommandHandler handler)
{
   return MakeCommand(name, help, {TextPositional("<shareLabel>", "Share label"), value},
                      handler);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "SHAREFS", "SHAREFS options.",
      {
         MakeQueryCommand("query", "Query the state of SHAREFS folders.", {FormatOption},
                          &SHAREFS::Query),
         Setter("SetEnabled", "Sets whether the given share is enabled.",
                BoolPositional("<enabled>", "Enabled boolean"),
                NRVManage::Implement<&Dev::SetEnabled>),
         Setter("SetExpiration", "Sets the expiration for the given share.",
                IntPositional("<expiration>", "Expiration time"),
                NRVManage::Implement<&Dev::SetExpiration>),
         Setter("SetFollowSymlinks", "Sets whether symlinks will be followed.",
                BoolPositional("<followSymlinks>", "Follow symlinks"),
                NRVManage::Implement<&Dev::SetFollowSymlinks>),
         Setter("SetGuestName", "Sets the guest name for the given share.",
                TextPositional("<guestName>", "Guest name"),
                NRVManage::Implement<&Dev::SetGuestName>),
         Setter("SetHostDefaultCase", "Sets the host default case.",
                BoolPositional("<hostDefaultCase>", "Host default case"),
                NRVManage::Implement<&Dev::SetHostDefaultCase>),
         Setter("SetHostPath", "Sets the host path for the given share.",
                TextPositional("<hostPath>", "Host path"), &SHAREFS::SetHostPath),
         Setter("SetPresent", "Sets whether the given share is present.",
                BoolPositional("<present>", "Present boolean"),
                NRVManage::Implement<&Dev::SetPresent>),
         Setter("SetReadAccess", "Sets whether the given share is readable.",
                BoolPositional("<readAccess>", "Read access boolean"),
                NRVManage::Implement<&Dev::SetReadAccess>),
         Setter("SetTags", "Sets the tags for the given share.", TextPositional("<tags>", "Tags"),
                NRVManage::Implement<&Dev::SetTags>),
         Setter("SetWriteAccess", "Sets whether the given share is writable.",
                BoolPositional("<writable>", "Write access boolean"),
                NRVManage::Implement<&Dev::SetWriteAccess>),
      });
}

} // namespace

void SHAREFS::Query(Cnx *cnx, const Variant &format)
{
   NRVManage::RunQuery<Dev::Shared>(cnx, format, [cnx](toml::table &table,
                                                       const SHAREFSFieldsShared &f) {
      if (f.perSharedFolderCount == 0) {
         std::cout << "No shared folders found. ";
         if (ZestroCpp::GetConnectionState(cnx->Online()) == ZESTRO_ONLINE_STATE_ONLINE) {
            std::cout << "Try restarting the VM.";
         }
         std::cout << std::endl;
      }
      toml::array folders;
      for (uint64_t i = 0; i < f.perSharedFolderCount; i++) {
         toml::table folder;
         RenderFolder(folder, f.perSharedFolder[i]);
         folders.push_back(std::move(folder));
      }
      table.insert("folders", std::move(folders));
   });
}

/* A path missing on this host is still set: it may be made later, or be
 * a path of the host the VM will run on. */
void SHAREFS::SetHostPath(Cnx *cnx, const Variant &label, const Variant &hostPath)
{
   auto op = cnx->MakeOp();
   const std::string &l = NRVManage::Get<std::string>(label);
   const std::string &path = NRVManage::Get<std::string>(hostPath);
   bool exists = File_Exists(path.c_str());
   Log("SetHostPath %s '%s' (exists = %d)\n", l.c_str(), path.c_str(), exists ? 1 : 0);
   if (!exists) {
      Warning("Host path '%s' does not exist, but setting it as requested.\n", path.c_str());
   }
   Dev::SetHostPath(cnx, op, l, path);
   ZestroCpp::WaitForOp(op);
}

const Argument *SHAREFS::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(SHAREFS, 6);
