/*
 * The VMTemplate module of tolvik's command table: templates made from a
 * powered-off VM and VMs deployed from them.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <stdexcept>
#include <string>

#include "file/file.h"
#include "log/log.h"
#include "tolvik/connection.h"
#include "tolvik/modules/modules.h"
#include "tolvik/operation.h"
#include "zestroCpp/ZestroDevices.h"

namespace VMTemplate {
const Argument *ModuleRow();
void Create(NRVManage::Cnx *cnx, const NRVManage::Variant &path,
            const NRVManage::Variant &name);
void Deploy(const NRVManage::Variant &path);
}

namespace {

const char kCreateHelp[] = "Create vm template using tqx file.\n        e.g VMTemplate Create -p "
                           "~/Desktop/test/dummy.tqtx -n testVMTemplate <source TQX File>";
const char kDeployHelp[] = "Deploy vm template.\n        e.g VMTemplate Deploy -p <file path of "
                           "existing VM template>";

Argument BuildModuleRow()
{
   // Create's row passes the connection ahead of the option values, while Deploy's standalone row
   // passes the values alone. The options of each must stay in the order of its handler's
   // parameters.
   return MakeModule(
      "VMTemplate", "Create and Deploy vm template",
      {MakeCommand("Create", kCreateHelp,
                   {MakeKindOption("-p", "--path", ArgumentKind::Required,
                                   ".tqtx template file path where VM template will be created.",
                                   std::string()),
                    MakeKindOption("-n", "--name", ArgumentKind::Required,
                                   "Template vm display name", std::string())},
                   &VMTemplate::Create),
       MakeStandaloneCommand(
          "Deploy", kDeployHelp, 1, &VMTemplate::Deploy,
          {MakeKindOption("-p", "--path", ArgumentKind::Required,
                          "Full file path of tqtx file.\nNote: All files which have been created "
                          "during template creation should be in place.",
                          std::string())})});
}

void CheckTemplateName(const std::string &path)
{
   static const std::string ext = ".tqtx";
   // The length tests must come before compare: for a path shorter than the extension, the
   // unsigned subtraction would wrap and compare would throw std::out_of_range. The match is
   // case-sensitive, so "a.TQTX" is refused.
   if (path.size() <= 4 || path.size() < ext.size() ||
       path.compare(path.size() - ext.size(), ext.size(), ext) != 0) {
      throw TolvikError<ErrorKind::BadInput>(
         "Only .tqtx is expected as the template file name extension");
   }
}

// Gives a directory that can be tested and created: "dummy.tqtx" yields ".", "/dummy.tqtx" yields
// "/", and "/a/b/dummy.tqtx" yields "/a/b". Without the root case, "/dummy.tqtx" would yield an
// empty string.
std::string DirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void VMTemplate::Create(NRVManage::Cnx *cnx, const NRVManage::Variant &path,
                        const NRVManage::Variant &name)
{
   Log("Create Template");
   std::string templatePath = NRVManage::Get<std::string>(path);
   std::string displayName = NRVManage::Get<std::string>(name);
   Log("Create Template template path = %s, template name = %s \n", templatePath.c_str(),
       displayName.c_str());
   CheckTemplateName(templatePath);
   // Tested before the directory is made, so a refusal for a running VM leaves nothing new on
   // disk.
   if (cnx->IsTqxAlive()) {
      throw TolvikError<ErrorKind::Failure>(
         "The virtual machine is in running state. It should be powered "
         "off for creating template.");
   }
   std::string dir = DirectoryOf(templatePath);
   if (!File_Exists(dir.c_str())) {
      Log("Creating template path %s, as it does not exist.", dir.c_str());
      if (!File_CreateDirectoryHierarchy(dir.c_str(), nullptr)) {
         throw TolvikError<ErrorKind::Failure>("Failed to create directory " + dir + ".\n");
      }
   }
   // The outcome of the clone arrives through op, so the same operation goes to Clone and then to
   // WaitForOp. Returning without the wait would report success before the result is known; a
   // failed clone raises from there.
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   ZestroCpp::Devices::Snapshot::Clone(cnx, op, 0, templatePath, displayName, false, false);
   ZestroCpp::WaitForOp(op);
}

void VMTemplate::Deploy(const NRVManage::Variant &path)
{
   Log("Deploy template");
   std::string templatePath = NRVManage::Get<std::string>(path);
   // Also guarantees at least five characters, which the substr below depends on.
   CheckTemplateName(templatePath);
   if (!File_Exists(templatePath.c_str())) {
      throw TolvikError<ErrorKind::BadInput>("Provided template file does not exist.");
   }
   // Five is the length of ".tqtx": "/t/dummy.tqtx" has 13 characters, the first 8 are kept, and
   // the target is "/t/dummy.tqx" in the same directory.
   std::string target = templatePath.substr(0, templatePath.size() - 5) + ".tqx";
   /* A move onto an existing configuration would replace that VM's. */
   if (File_Exists(target.c_str()) ||
       !File_MoveDurable(templatePath.c_str(), target.c_str())) {
      // One message covers both an existing target and a failed move. On success the template file
      // itself has become the configuration, so a second Deploy of the same path stops at the
      // existence check above.
      throw TolvikError<ErrorKind::BadInput>("Error in converting " + templatePath + "to VM");
   }
}

const Argument *VMTemplate::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

// The rank must differ from that of every other module, and it places this one directly after rank
// 14 in the command table.
TOLVIK_MODULE(VMTemplate, 15);
