/*
 * The MKS module of tolvik's command table: display, keyboard and remote
 * display.  The query works either way; screen capture, keys and the
 * guest's resolution need a running VM, the display settings a powered-off
 * one.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "file/fileIO.h"
#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroVocabularies.h"

namespace MKS {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
void CaptureScreenshot(NRVManage::Cnx *cnx, const NRVManage::Variant &fileName);
void SendKeyEvent(NRVManage::Cnx *cnx, const NRVManage::Variant &hidcode,
                  const NRVManage::Variant &modifier);
void SetGuestResolution(NRVManage::Cnx *cnx, const NRVManage::Variant &width,
                        const NRVManage::Variant &height);
void SetRenderer3d(NRVManage::Cnx *cnx, const NRVManage::Variant &renderer);
bool WriteScreenshot(const std::string &path, const uint8_t *data, size_t length);
}

namespace {

namespace Dev = ZestroCpp::Devices::MKS;


/* The printed fields; vncKey stays out of the output. */
void Render(toml::table &table, const MKSFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::MKS);
}

Argument Positional(const char *name, const NRVManage::Variant &typeDefault, const char *help)
{
   return MakePositional(name, help, ArgumentKind::Required, typeDefault, ArgumentPositional);
}

Argument MakeRendererArgument()
{
   NRVManage::Enum renderers(ZestroCpp::Vocabularies::MKS_Renderer3dType, 2);
   return Positional("<renderer>", renderers, "Type of renderer.");
}

Argument BuildModuleRow()
{
   return MakeModule(
      "MKS", "Mouse, keyboard and screen operations.",
      {
         MakeQueryCommand("query", "Query the state of MKS inside virtual machine.",
                          {FormatOption}, &MKS::Query),
         MakeCommand("captureScreenshot", "Capture the guest screenshot",
                     {Positional("<filename>", std::string("out.png"),
                                 "Output file name for the screenshot.")},
                     &MKS::CaptureScreenshot),
         MakeCommand("sendKeyEvent", "Send a key event to the guest.",
                     {Positional("<hidcode>", int32_t(2621447), "HID code."),
                      Positional("<modifier>", int32_t(0), "Key modifier.")},
                     &MKS::SendKeyEvent),
         MakeCommand("sendKeySequence", "Send a key sequence to the guest.",
                     {Positional("<sequence>", std::string(), "Key sequence.")},
                     NRVManage::Implement<&Dev::SendKeySequence>),
         MakeCommand("SetAccel3d", "Enable or disable the 3D acceleration.",
                     {Positional("<enable>", true, "Enable 3d acceleration in the guest.")},
                     NRVManage::Implement<&Dev::SetAccel3d>),
         MakeCommand("SetFullscreenAtPowerOn", "Set fullscreen at power on.",
                     {Positional("<enable>", true, "Fullscreen enable or disable.")},
                     NRVManage::Implement<&Dev::SetFullScreenAtPowerOn>),
         MakeCommand("SetFullScreenOnAllHostDisplays", "Set fullscreen on all host displays.",
                     {Positional("<enable>", true, "Fullscreen enable or disable.")},
                     NRVManage::Implement<&Dev::SetFullScreenOnAllHostDisplays>),
         MakeCommand("SetGraphicsMemoryKB", "Sets the size of the graphics memory in kilobytes.",
                     {Positional("<memory in KB>", int32_t(1048576), "Size of graphics memory in KB.")},
                     NRVManage::Implement<&Dev::SetSVGAGraphicsMemoryKB>),
         MakeCommand("SetGuestResolution", "Set the resolution inside the guest.",
                     {Positional("<width>", int32_t(1280), "Width of the screen."),
                      Positional("<height>", int32_t(1024), "Height of the screen.")},
                     &MKS::SetGuestResolution),
         MakeCommand("SetNumDisplays", "Sets the number of displays inside the VM.",
                     {Positional("<num displays>", int32_t(1), "Number of displays.")},
                     NRVManage::Implement<&Dev::SetSVGANumDisplays>),
         MakeCommand("SetRenderer3d", "Set the 3d renderer.", {MakeRendererArgument()},
                     &MKS::SetRenderer3d),
         MakeCommand("SetVramSize", "Sets the size of the vram.",
                     {Positional("<vram size>", int32_t(16777216), "Size of vram.")},
                     NRVManage::Implement<&Dev::SetSVGAVramSize>),
      });
}

} // namespace

void MKS::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   NRVManage::RunQuery<Dev::Shared>(cnx, format, Render);
}

/* Through a temporary file beside the target and a rename, so that a
 * failed capture leaves an older file whole. */
bool MKS::WriteScreenshot(const std::string &path, const uint8_t *data, size_t length)
{
   std::string temp = path + ".XXXXXX";
   int fd = mkstemp(temp.data());
   if (fd < 0) {
      return false;
   }
   FILE *file = fdopen(fd, "wb");
   if (file == nullptr) {
      close(fd);
      unlink(temp.c_str());
      return false;
   }
   bool ok = length == 0 || fwrite(data, 1, length, file) == length;
   ok = fflush(file) == 0 && fsync(fileno(file)) == 0 && ok;
   ok = fclose(file) == 0 && ok;
   /* mkstemp's 0600 would keep an image from its usual readers. */
   mode_t mask = umask(0);
   umask(mask);
   ok = ok && chmod(temp.c_str(), 0666 & ~mask) == 0;
   ok = ok && rename(temp.c_str(), path.c_str()) == 0;
   if (!ok) {
      unlink(temp.c_str());
      return false;
   }
   return FileIO_SyncDirectoryOf(path.c_str()) == 0;
}

void MKS::CaptureScreenshot(NRVManage::Cnx *cnx, const NRVManage::Variant &fileName)
{
   Log("CaptureScreenshot\n");
   std::shared_ptr<NRVManage::Op> refresh = cnx->MakeOp();
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   auto fieldOp = std::make_shared<ZestroCpp::FieldOp<Dev::Shared>>(op);
   Dev::RefreshScreenshot(cnx, refresh);
   ZestroCpp::WaitForOp(refresh);
   ZestroCpp::Devices::QueryFields<Dev::Shared>(cnx, fieldOp);
   ZestroCpp::WaitForOp(op);
   std::string path = NRVManage::Get<std::string>(fileName);
   Log("Saving screenshot to %s\n", path.c_str());
   const MKSFieldsShared *fields = fieldOp->fields.get();
   if (!MKS::WriteScreenshot(path, fields != nullptr ? fields->screenData : nullptr,
                             fields != nullptr ? fields->screenDataLength : 0)) {
      throw TolvikError<ErrorKind::Failure>("Unable to write the screenshot to " + path + ".");
   }
}

void MKS::SendKeyEvent(NRVManage::Cnx *cnx, const NRVManage::Variant &hidcode,
                       const NRVManage::Variant &modifier)
{
   int32_t code = NRVManage::ArgumentValue<int32_t>(hidcode);
   int32_t mod = NRVManage::ArgumentValue<int32_t>(modifier);
   Log("SendKeyEvent hidcode = %u, modifier = %u\n", (unsigned)code, (unsigned)mod);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Dev::SendKeyEvent(cnx, op, code, mod);
   ZestroCpp::WaitForOp(op);
}

void MKS::SetGuestResolution(NRVManage::Cnx *cnx, const NRVManage::Variant &width,
                             const NRVManage::Variant &height)
{
   int32_t w = NRVManage::ArgumentValue<int32_t>(width);
   int32_t h = NRVManage::ArgumentValue<int32_t>(height);
   Log("SetGuestResolution width=%d, height=%d\n", w, h);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Dev::SetGuestResolution(cnx, op, h, w);
   ZestroCpp::WaitForOp(op);
}

void MKS::SetRenderer3d(NRVManage::Cnx *cnx, const NRVManage::Variant &renderer)
{
   Log("SetRenderer3d\n");
   int32_t value = NRVManage::ArgumentValue<int32_t>(renderer);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Dev::SetRenderer3d(cnx, op, value);
   ZestroCpp::WaitForOp(op);
}

const Argument *MKS::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(MKS, 7);
