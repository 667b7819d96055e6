/*
 * The Guest module of tolvik's command table: operations inside the guest
 * of a running VM (files, directories, processes, environment, programs,
 * the host-guest file copy, the tools' properties and the guest's own
 * report of itself).
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 *
 * Every command but "query" and "toolsproperties" carries the guest
 * user's credentials as a blob, which is wiped before it is freed on every
 * path and never logged.  Replies with data arrive as failures whose first
 * message is one of three ids (IsHandledFailureId); the handlers parse and
 * print them straight to standard output.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnMsg/tarnShared.h"
#include "hgFileCopy/hgFileCopy.h"
#include "log/log.h"
#include "core/base64.h"
#include "text/msgfmt.h"
#include "pollDefault/poll.h"
#include "tolvik/devicePattern.h"
#include "tolvik/guestReplies.h"
#include "tolvik/modules/moduleArguments.h"
#include "tolvik/modules/modules.h"
#include "tolvik/onlineViews.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroVocabularies.h"
#include "zestroOffline/zestroGuestAuth.h"

using NRVManage::Variant;

namespace Guest {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const Variant &format);
void CopyFrom(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
              const Variant &overwrite, const Variant &from, const Variant &to);
void CopyTo(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
            const Variant &overwrite, const Variant &from, const Variant &to);
void CreateTempDir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                   const Variant &prefix, const Variant &suffix, const Variant &directory);
void CreateTempFile(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                    const Variant &prefix, const Variant &suffix, const Variant &directory);
void Env(NRVManage::Cnx *cnx, const Variant &user, const Variant &password);
void Kill(NRVManage::Cnx *cnx, const Variant &user, const Variant &password, const Variant &pid);
void Ls(NRVManage::Cnx *cnx, const Variant &user, const Variant &password, const Variant &regexp,
        const Variant &index, const Variant &max, const Variant &seen, const Variant &path);
void Mkdir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
           const Variant &parent, const Variant &path);
void Mv(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
        const Variant &overwrite, const Variant &from, const Variant &to);
void Mvdir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
           const Variant &overwrite, const Variant &from, const Variant &to);
void Ps(NRVManage::Cnx *cnx, const Variant &user, const Variant &password, const Variant &pids,
        const Variant &format);
void Rm(NRVManage::Cnx *cnx, const Variant &user, const Variant &password, const Variant &path);
void Rmdir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
           const Variant &recursive, const Variant &path);
void Run(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
         const Variant &activateWindow, const Variant &noWait, const Variant &interactive,
         const Variant &workingDir, const Variant &environment, const Variant &program,
         const Variant &programArgs);
void ToolsProperties(NRVManage::Cnx *cnx);

using DataHandler = std::function<void(char *)>;
using ListHandler = std::function<void(char *, const Variant &)>;
void ThrowTarnError(uint32_t code, uint32_t extra);
} // namespace Guest

namespace {

/* The credential blob of one command: wiped and freed however the command
 * ends, errno kept. */
class AuthBlob {
public:
   AuthBlob(const Variant &user, const Variant &password, bool interactive)
   {
      const std::string &u = NRVManage::Get<std::string>(user);
      const std::string &p = NRVManage::Get<std::string>(password);
      if (!Zestro_CreateGuestAuthBlob(u.c_str(), p.c_str(), interactive, &blob_)) {
         throw TolvikError<ErrorKind::Failure>("Unable to create an authorization token!");
      }
   }
   ~AuthBlob()
   {
      int saved = errno;
      if (blob_.data != nullptr) {
         explicit_bzero(const_cast<void *>(blob_.data), (size_t)blob_.length);
         free(const_cast<void *>(blob_.data));
      }
      errno = saved;
   }
   AuthBlob(const AuthBlob &) = delete;
   AuthBlob &operator=(const AuthBlob &) = delete;
   ZestroBlob get() const { return blob_; }

private:
   ZestroBlob blob_ = {nullptr, 0};
};

const char *Text(const std::string &s)
{
   return s.empty() ? nullptr : s.c_str();
}

const char *ArgText(const MsgList *m, int i)
{
   const char *text = MessageTextArgument(m, i);
   return text != nullptr ? text : "";
}

uint32_t ArgNumber(const MsgList *m, int i)
{
   int32_t value = 0;
   return MessageNumberArgument(m, i, &value) ? (uint32_t)value : 0;
}

/* A data reply read where it lies, for replies too large to copy. */
using ReplyTextHandler = std::function<void(const char *)>;

/* The reply dispatch: data, a process listing or a guest error. */
void DispatchReply(const ZestroCpp::ZestroResult &result, const Guest::DataHandler &data,
                   const Guest::ListHandler &list, const Variant *format,
                   const ReplyTextHandler &dataText = ReplyTextHandler())
{
   if (ZestroCpp::ZestroResultSucceeded(result)) {
      return;
   }
   std::shared_ptr<MsgList> messages = ZestroCpp::ZestroResultMsgList(result);
   const MsgList *first = ResultFirstMessage(messages.get());
   const char *id = first != nullptr && first->id != nullptr ? first->id : "";
   if (strcmp(id, "msg.guestOperations.data") == 0) {
      if (dataText) {
         dataText(ArgText(first, 0));
         return;
      }
      if (!data) {
         throw TolvikError<ErrorKind::Failure>(ZestroCpp::ZestroResultErrorText(result));
      }
      std::string text = ArgText(first, 0);
      data(text.data());
   } else if (strcmp(id, "msg.listProcesses.data") == 0) {
      if (!list) {
         throw TolvikError<ErrorKind::Failure>(ZestroCpp::ZestroResultErrorText(result));
      }
      std::string text = ArgText(first, 1);
      list(text.data(), *format);
   } else if (strcmp(id, "msg.guestOperations.error") == 0) {
      /* An error reply whose code cannot be read (or reads as success)
       * still reports a failure: the generic one, never "successful". */
      int32_t code = 0;
      if (!MessageNumberArgument(first, 0, &code) || (uint32_t)code == TARN_OK) {
         code = (int32_t)TARN_E_FAIL;
      }
      Guest::ThrowTarnError((uint32_t)code, ArgNumber(first, 1));
   } else {
      /* The operation hands a result handler the answers of device
       * queries too (a missing device, a search result); from a guest
       * operation they are the VM's refusal, not a reply. */
      throw TolvikError<ErrorKind::Failure>(ZestroCpp::ZestroResultErrorText(result));
   }
}

void SetTarnDataHandler(const std::shared_ptr<NRVManage::Op> &op, Guest::DataHandler data)
{
   op->SetResultHandler([data](NRVManage::Op *, const ZestroCpp::ZestroResult &result) {
      DispatchReply(result, data, Guest::ListHandler(), nullptr);
   });
}

void SetTarnSimpleDataHandler(const std::shared_ptr<NRVManage::Op> &op)
{
   SetTarnDataHandler(op, [](char *text) {
      std::cout << text << std::endl;
   });
}

/* Step 6 of every guest command: the call in state 3, else the
 * invalid-state failure. */
template <typename Call>
void CallOnline(NRVManage::Cnx *cnx, const std::shared_ptr<NRVManage::Op> &op,
                const char *name, Call call)
{
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state != ZESTRO_ONLINE_STATE_ONLINE) {
      op->InvalidState(state);
   }
   ZestroCpp::OnlineHolder online = cnx->Online();
   op->Prepare(name);
   call(online.get(), op->NewCallbackData());
}

/* A guest command that prints the reply's data text, if any. */
template <typename Call>
void SimpleCommand(NRVManage::Cnx *cnx, const AuthBlob &, const char *name, Call call)
{
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   SetTarnSimpleDataHandler(op);
   CallOnline(cnx, op, name, call);
   ZestroCpp::WaitForOp(op);
}

#define GUEST_CALL(Method, ...)                                                        \
   [&](ZestroOnline *online_, void *callbackData_) {                                   \
      ZestroOnlineRPC_GuestOps##Method(online_, &ZestroCpp::ZestroOpCallback,          \
                                       callbackData_,                                  \
                                       __VA_ARGS__);                                   \
   }

const char kLoginNeeded[] = " Norvane Tools and a valid guest login are required.";

std::string LoginHelp(const char *text)
{
   return std::string(text) + kLoginNeeded;
}

std::vector<Argument> Credentials(std::vector<Argument> rest)
{
   std::vector<Argument> rows = {
      MakeKindOption("-u", "--username", ArgumentKind::Required, "Specifies guest username.",
                     std::string()),
      MakeKindOption("-p", "--password", ArgumentKind::Required, "Specifies guest password.",
                     std::string()),
   };
   for (Argument &row : rest) {
      rows.push_back(std::move(row));
   }
   return rows;
}

Argument BoolOption(const char *shortName, const char *longName, const char *help)
{
   return MakeKindOption(shortName, longName, ArgumentKind::Optional, help, false);
}

Argument Overwrite()
{
   return BoolOption("-o", "--overwrite", "Overwrite the destination if it already exists.");
}

std::vector<Argument> FromTo()
{
   return {Overwrite(), TextPositional("<fromPath>", "From path name."),
           TextPositional("<toPath>", "To path name.")};
}

std::vector<Argument> TempArguments()
{
   return {TextPositional("<prefix>", "Prefix."), TextPositional("<suffix>", "Suffix."),
           TextPositional("<directory>", "Directory.")};
}

Argument PathArgument()
{
   return TextPositional("<path>", "Path name.");
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Guest", "guest ops",
      {
         MakeQueryCommand("query", "Query the state of the guest as its tools report it.",
                          {FormatOption}, &Guest::Query),
         MakeCommand("copyFrom", LoginHelp("Copy a file from the guest to the host."),
                     Credentials(FromTo()), &Guest::CopyFrom),
         MakeCommand("copyTo", LoginHelp("Copy a file from the host to the guest."),
                     Credentials(FromTo()), &Guest::CopyTo),
         MakeCommand("createTempDir",
                     LoginHelp("Creates a temporary directory in the guest operating system."),
                     Credentials(TempArguments()), &Guest::CreateTempDir),
         MakeCommand("createTempFile",
                     LoginHelp("Creates a temporary file in the guest operating system."),
                     Credentials(TempArguments()), &Guest::CreateTempFile),
         MakeCommand("env", "Shows the guests environment variables.", Credentials({}),
                     &Guest::Env),
         MakeCommand("kill", LoginHelp("Stops a specified process in the guest operating system."),
                     Credentials({MakePositional("<pid>", "PID of the process to stop.",
                                                 ArgumentKind::Required, (int64_t)0,
                                                 ArgumentPositional)}),
                     &Guest::Kill),
         MakeCommand(
            "ls",
            LoginHelp("Lists contents of the specified directory in the guest operating system."),
            Credentials({MakeKindOption("-r", "--regexp", ArgumentKind::Optional, "Match pattern.",
                                        std::string()),
                         MakeKindOption("-i", "--index", ArgumentKind::Optional, "Index.",
                                        (int32_t)0),
                         MakeKindOption("-m", "--max", ArgumentKind::Optional, "Max results.",
                                        (int32_t)25),
                         MakeKindOption("-s", "--seen", ArgumentKind::Optional, "Results seen.",
                                        (int32_t)0),
                         PathArgument()}),
            &Guest::Ls),
         MakeCommand("mkdir", LoginHelp("Creates a directory in the guest operating system."),
                     Credentials({BoolOption("-parent", "--parent", "Create parent directories."),
                                  PathArgument()}),
                     &Guest::Mkdir),
         MakeCommand("mv", LoginHelp("Moves a file in the guest operating system."),
                     Credentials(FromTo()), &Guest::Mv),
         MakeCommand("mvdir", LoginHelp("Moves a directory in the guest operating system."),
                     Credentials(FromTo()), &Guest::Mvdir),
         MakeCommand("ps", LoginHelp("Lists running processes inside the guest."),
                     Credentials({MakeKindOption("-pid", "--pid", ArgumentKind::Optional,
                                                 "PIDs to filter for.", std::vector<std::string>()),
                                  FormatOption}),
                     &Guest::Ps),
         MakeCommand("rm", LoginHelp("Removes a file in the guest operating system."),
                     Credentials({PathArgument()}), &Guest::Rm),
         MakeCommand("rmdir", LoginHelp("Removes a directory in the guest operating system."),
                     Credentials({BoolOption("-r", "--recursive", "Operate recursively."),
                                  PathArgument()}),
                     &Guest::Rmdir),
         MakeCommand(
            "run", LoginHelp("Starts a program inside the guest."),
            Credentials(
               {BoolOption("-aw", "--activateWindow", "Activate the window after start."),
                BoolOption("-nw", "--noWait",
                           "The -noWait option returns a prompt immediately after the program "
                           "starts in the guest,rather than waiting for it to finish. This option "
                           "is useful for interactive programs."),
                BoolOption("-i", "--interactive",
                           "The -interactive option forces interactive guest login. It is useful "
                           "for Windows Vista guests to make the program visible in the console "
                           "window."),
                MakeKindOption("-w", "--workingDir", ArgumentKind::Optional, "Working dir",
                               std::string()),
                MakeKindOption("-e", "--environment", ArgumentKind::Optional,
                               "Specifies environment variables.", std::vector<std::string>()),
                TextPositional("<program>", "Program name."),
                MakePositional("<programArgs>", "Program arguments.", ArgumentKind::Optional,
                               std::string(), ArgumentPositional)}),
            &Guest::Run),
         MakeCommand("toolsproperties", "Show tools properties.", {}, &Guest::ToolsProperties),
      });
}

/* ---- The file copy ---- */

const uint32_t kTransportErrorStatus = 19;

/* The rest of a reply text (of whole quanta, which decode in pieces as
 * they do whole), decoded once the copy's next request is sent, while the
 * VM makes its answer. */
struct RestDecode {
   const char *text;
   size_t textLength;
   uint8_t *to;
   size_t room;

   static void Fill(void *data)
   {
      auto *rest = static_cast<RestDecode *>(data);
      size_t length = 0;
      /* A measured text decodes whole into its room: nothing to report. */
      (void)Base64_ChunkDecode(rest->text, rest->textLength, rest->to, rest->room, &length);
   }
};

/* Characters of a reply decoded before the copy sees it: past every header. */
constexpr size_t kHeadText = 4096;

struct TransportContext {
   NRVManage::Cnx *cnx;
   const AuthBlob *blob;
   std::shared_ptr<NRVManage::Op> copyOp;
   /* The first failure of a packet's call, raised when the copy ends. */
   std::exception_ptr failure;
   bool decoding = false;   /* a reply is being handed to the copy */
   size_t room = 0;         /* the largest room a reply was decoded into */
};

/* The operation of one packet: every way its call can end reaches the
 * copy, so that the copy library always gets its reply and the copy
 * operation its failure. */
class PacketOp : public NRVManage::Op {
public:
   PacketOp(TransportContext *context, HGFileCopyReplyFunc reply, HGFileCopySession *session)
      : context_(context), reply_(reply), session_(session)
   {
   }
   void ReportDone(const ZestroCpp::ZestroResult &result) override
   {
      try {
         NRVManage::Op::ReportDone(result);
      } catch (...) {
         Fail(std::current_exception());
         done = true;
         return;
      }
      if (!replied_) {
         Fail(std::make_exception_ptr(
            TolvikError<ErrorKind::Failure>("Transport error during file copy.")));
      }
   }
   void Replied() { replied_ = true; }
   void Fail(std::exception_ptr failure)
   {
      if (replied_) {
         context_->copyOp->RecordFailure(failure);
         return;
      }
      replied_ = true;
      if (context_->failure == nullptr) {
         context_->failure = failure;
      }
      reply_(kTransportErrorStatus, session_, nullptr, 0);
   }
   HGFileCopyReplyFunc reply_fn() const { return reply_; }
   HGFileCopySession *session() const { return session_; }

private:
   TransportContext *context_;
   HGFileCopyReplyFunc reply_;
   HGFileCopySession *session_;
   bool replied_ = false;
};

struct DeferredFailure {
   std::shared_ptr<PacketOp> op;
   std::exception_ptr failure;
};

void RunDeferredFailure(void *data)
{
   auto *deferred = static_cast<DeferredFailure *>(data);
   deferred->op->Fail(deferred->failure);
   delete deferred;
}

void TransportFunc(const uint8_t *packet, size_t packetSize, void *context,
                   HGFileCopyReplyFunc replyCallback, HGFileCopySession *replyData,
                   uint32_t timeout)
{
   auto *ctx = static_cast<TransportContext *>(context);
   auto op = std::make_shared<PacketOp>(ctx, replyCallback, replyData);
   PacketOp *raw = op.get();
   ReplyTextHandler decode = [raw, ctx](const char *text) {
      /* A reply delivered while the copy still reads the last one (it never
       * is today) gets a buffer of its own; otherwise it is decoded into the
       * copy's room, which the copy keeps for its host write. */
      std::vector<uint8_t> own;
      uint8_t *buffer = nullptr;
      size_t length = 0;
      size_t textLength = 0;
      /* The text is measured as it is decoded into a room as large as the
       * last one; what decodes there to no more than the text's own size
       * is what the measured decode below gives.  Anything else takes that
       * road, with its answer. */
      RestDecode rest{};
      HGFileCopyRest *deferred = nullptr;
      if (!ctx->decoding && ctx->room > 0) {
         buffer = HGFileCopy_GetReplyBuffer(raw->session(), ctx->room);
         /* A text of whole quanta (every chunk's) decodes its head here and
          * its rest beside the next request, when the copy takes it so. */
         if (buffer != nullptr && Base64_MeasureQuanta(text, &textLength) &&
             textLength > kHeadText &&
             (length = Base64_DecodedLength(text, textLength)) <= ctx->room - 1) {
            size_t head = 0;
            (void)Base64_ChunkDecode(text, kHeadText, buffer, kHeadText / 4 * 3, &head);
            rest = {text + kHeadText, textLength - kHeadText, buffer + head,
                    ctx->room - 1 - head};
            deferred = HGFileCopy_DeferReplyFill(raw->session(), head, RestDecode::Fill, &rest);
            if (deferred == nullptr) {
               RestDecode::Fill(&rest);
            }
         } else if (buffer == nullptr ||
                    !Base64_DecodeString(text, buffer, ctx->room - 1, &length, &textLength) ||
                    length > Base64_DecodedLength(text, textLength)) {
            buffer = nullptr;
         }
      }
      if (buffer == nullptr) {
         textLength = strlen(text);
         size_t capacity = Base64_DecodedLength(text, textLength);
         buffer = ctx->decoding ? nullptr
                                : HGFileCopy_GetReplyBuffer(raw->session(), capacity + 1);
         if (buffer == nullptr) {
            own.resize(capacity + 1);
            buffer = own.data();
         } else {
            ctx->room = std::max(ctx->room, capacity + 1);
         }
         if (!Base64_ChunkDecode(text, textLength, buffer, capacity, &length)) {
            throw TolvikError<ErrorKind::Failure>("Unable to finish file upload (decode).");
         }
      }
      raw->Replied();
      bool outer = !ctx->decoding;
      ctx->decoding = true;
      try {
         raw->reply_fn()(0, raw->session(), buffer, length);
      } catch (...) {
         HGFileCopy_FinishReplyFill(deferred);   // the text is freed on return
         ctx->decoding = !outer;
         throw;
      }
      HGFileCopy_FinishReplyFill(deferred);   // the text is freed on return
      ctx->decoding = !outer;
   };
   op->SetResultHandler([decode](NRVManage::Op *, const ZestroCpp::ZestroResult &result) {
      DispatchReply(result, Guest::DataHandler(), Guest::ListHandler(), nullptr, decode);
   });
   try {
      ZestroBlob bytes = {packet, (uint64_t)packetSize};
      CallOnline(ctx->cnx, op, "ZestroOnlineRPC_GuestOpsSendPacket",
                 GUEST_CALL(SendPacket, ctx->blob->get(), bytes, (int32_t)timeout));
   } catch (...) {
      /* The copy library takes no reply before its send function returns. */
      Poll_CB_RTime(RunDeferredFailure, new DeferredFailure{op, std::current_exception()}, 0,
                    false, nullptr);
   }
}

bool CopyDone(bool success, uint32_t status, void *context, void *)
{
   auto *ctx = static_cast<TransportContext *>(context);
   if (ctx->failure != nullptr) {
      ctx->copyOp->RecordFailure(ctx->failure);
      return true;
   }
   std::string failure = Guest::CopyFailureText(success, status);
   if (failure.empty()) {
      std::cout << "Done." << std::endl;
      ZestroCpp::SetOpDone(*ctx->copyOp, true);
      return true;
   }
   ctx->copyOp->RecordFailure(
      std::make_exception_ptr(TolvikError<ErrorKind::Failure>(failure)));
   return true;
}

std::shared_ptr<ZestroClientFieldsGuestOS> QueryGuestOS(NRVManage::Cnx *cnx,
                                                        const std::shared_ptr<NRVManage::Op> &op)
{
   auto fieldOp = NRVManage::StartOnlineQuery<ZestroCpp::Devices::GuestOS::Online>(cnx, op);
   ZestroCpp::WaitForOp(op);
   return fieldOp->fields;
}

void Copy(NRVManage::Cnx *cnx, const AuthBlob &blob, bool toGuest, bool overwrite,
          const std::string &hostPath, const std::string &guestPath,
          const std::shared_ptr<NRVManage::Op> &announce)
{
   std::shared_ptr<ZestroClientFieldsGuestOS> os = QueryGuestOS(cnx, announce);
   uint32_t flags = HGFC_FLAG_NO_UI | HGFC_FLAG_CLEANUP_CURRENT | HGFC_FLAG_SKIP_SYMLINKS;
   if (overwrite) {
      flags |= HGFC_FLAG_REPLACE;
   }
   if (os != nullptr && os->isWindows) {
      flags |= HGFC_FLAG_WINDOWS_GUEST;
   }
   TransportContext ctx{cnx, &blob, cnx->MakeOp(), nullptr, false, 0};
   ZestroCpp::SetOpDone(*ctx.copyOp, false);
   if (toGuest) {
      HGFileCopy_SendFile(hostPath.c_str(), guestPath.c_str(), TransportFunc, &ctx, CopyDone,
                          nullptr, flags);
   } else {
      HGFileCopy_GetFile(hostPath.c_str(), guestPath.c_str(), TransportFunc, &ctx, CopyDone,
                         nullptr, flags);
   }
   ZestroCpp::WaitForOp(ctx.copyOp);
}

} // namespace

void Guest::ThrowTarnError(uint32_t code, uint32_t extra)
{
   Log("Tarn err = %u, errExtra = %u\n", code, extra);
   throw TolvikError<ErrorKind::Failure>(Tarn_GetErrorText((TarnError)code));
}

void Guest::Rm(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
               const Variant &path)
{
   const std::string &p = NRVManage::Get<std::string>(path);
   AuthBlob blob(user, password, false);
   Log("rm '%s'\n", p.c_str());
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsDeleteFile",
                 GUEST_CALL(DeleteFile, blob.get(), Text(p)));
}

void Guest::Rmdir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                  const Variant &recursive, const Variant &path)
{
   bool r = NRVManage::Get<bool>(recursive);
   const std::string &p = NRVManage::Get<std::string>(path);
   AuthBlob blob(user, password, false);
   Log("rmdir '%s'\n", p.c_str());
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsDeleteDirectory",
                 GUEST_CALL(DeleteDirectory, blob.get(), Text(p), r));
}

void Guest::Mkdir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                  const Variant &parent, const Variant &path)
{
   bool parents = NRVManage::Get<bool>(parent);
   const std::string &p = NRVManage::Get<std::string>(path);
   AuthBlob blob(user, password, false);
   Log("mkdir '%s' '%d'\n", p.c_str(), parents ? 1 : 0);
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsMakeDirectory",
                 GUEST_CALL(MakeDirectory, blob.get(), Text(p), parents));
}

void Guest::Mv(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
               const Variant &overwrite, const Variant &from, const Variant &to)
{
   bool o = NRVManage::Get<bool>(overwrite);
   const std::string &f = NRVManage::Get<std::string>(from);
   const std::string &t = NRVManage::Get<std::string>(to);
   AuthBlob blob(user, password, false);
   Log("mv '%s':'%s' (%d)\n", f.c_str(), t.c_str(), o ? 1 : 0);
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsMoveFile",
                 GUEST_CALL(MoveFile, blob.get(), Text(f), Text(t), o));
}

void Guest::Mvdir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                  const Variant &overwrite, const Variant &from, const Variant &to)
{
   bool o = NRVManage::Get<bool>(overwrite);
   const std::string &f = NRVManage::Get<std::string>(from);
   const std::string &t = NRVManage::Get<std::string>(to);
   AuthBlob blob(user, password, false);
   Log("mvdir '%s':'%s' (%d)\n", f.c_str(), t.c_str(), o ? 1 : 0);
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsMoveDirectory",
                 GUEST_CALL(MoveDirectory, blob.get(), Text(f), Text(t), o));
}

void Guest::CreateTempFile(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                           const Variant &prefix, const Variant &suffix,
                           const Variant &directory)
{
   const std::string &p = NRVManage::Get<std::string>(prefix);
   const std::string &s = NRVManage::Get<std::string>(suffix);
   const std::string &d = NRVManage::Get<std::string>(directory);
   AuthBlob blob(user, password, false);
   Log("createTempFile '%s' '%s' in '%s'\n", p.c_str(), s.c_str(), d.c_str());
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsCreateTemporaryFile",
                 GUEST_CALL(CreateTemporaryFile, blob.get(), Text(p), Text(s), Text(d)));
}

void Guest::CreateTempDir(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                          const Variant &prefix, const Variant &suffix,
                          const Variant &directory)
{
   const std::string &p = NRVManage::Get<std::string>(prefix);
   const std::string &s = NRVManage::Get<std::string>(suffix);
   const std::string &d = NRVManage::Get<std::string>(directory);
   AuthBlob blob(user, password, false);
   Log("createTempDir '%s' '%s' in '%s'\n", p.c_str(), s.c_str(), d.c_str());
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsCreateTemporaryDirectory",
                 GUEST_CALL(CreateTemporaryDirectory, blob.get(), Text(p), Text(s), Text(d)));
}

void Guest::Ls(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
               const Variant &regexp, const Variant &index, const Variant &max,
               const Variant &seen, const Variant &path)
{
   const std::string &pattern = NRVManage::Get<std::string>(regexp);
   int32_t i = NRVManage::Get<int32_t>(index);
   int32_t m = NRVManage::Get<int32_t>(max);
   int64_t s = NRVManage::Get<int32_t>(seen);
   const std::string &p = NRVManage::Get<std::string>(path);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Log("ls '%s'\n", p.c_str());
   SetTarnDataHandler(op, [](char *text) { PrintListing(text, std::cout); });
   AuthBlob blob(user, password, false);
   CallOnline(cnx, op, "ZestroOnlineRPC_GuestOpsListFiles",
              GUEST_CALL(ListFiles, blob.get(), Text(p), Text(pattern), i, m, s));
   ZestroCpp::WaitForOp(op);
}

void Guest::Ps(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
               const Variant &pids, const Variant &format)
{
   const std::vector<std::string> &texts = NRVManage::Get<std::vector<std::string>>(pids);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Log("ps\n");
   op->SetResultHandler([&format](NRVManage::Op *, const ZestroCpp::ZestroResult &result) {
      DispatchReply(result, DataHandler(),
                    [](char *text, const Variant &f) {
                       toml::table document;
                       AddProcessTable(text, document);
                       PrintTable(document, f);
                    },
                    &format);
   });
   AuthBlob blob(user, password, false);
   std::vector<int64_t> filter;
   for (const std::string &text : texts) {
      filter.push_back(StringToInt64(text));
   }
   ZestroBlob pidBlob = {filter.empty() ? nullptr : filter.data(),
                         (uint64_t)(filter.size() * sizeof(int64_t))};
   CallOnline(cnx, op, "ZestroOnlineRPC_GuestOpsListProcesses",
              GUEST_CALL(ListProcesses, blob.get(), pidBlob, 0, 0));
   ZestroCpp::WaitForOp(op);
}

void Guest::Kill(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                 const Variant &pid)
{
   int64_t p = NRVManage::Get<int64_t>(pid);
   AuthBlob blob(user, password, false);
   Log("Kill %ld\n", (long)p);
   SimpleCommand(cnx, blob, "ZestroOnlineRPC_GuestOpsTerminateProcess",
                 GUEST_CALL(TerminateProcess, blob.get(), p));
}

void Guest::Run(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                const Variant &activateWindow, const Variant &noWait, const Variant &interactive,
                const Variant &workingDir, const Variant &environment, const Variant &program,
                const Variant &programArgs)
{
   bool aw = NRVManage::Get<bool>(activateWindow);
   bool nw = NRVManage::Get<bool>(noWait);
   bool i = NRVManage::Get<bool>(interactive);
   const std::string &dir = NRVManage::Get<std::string>(workingDir);
   const std::vector<std::string> &env = NRVManage::Get<std::vector<std::string>>(environment);
   const std::string &prog = NRVManage::Get<std::string>(program);
   const std::string &args = NRVManage::Get<std::string>(programArgs);
   int32_t options = (nw ? 1 : 0) + (aw ? 2 : 0);
   std::string progText = std::regex_replace(prog, std::regex("(\\\\)"), "\\\\");
   Log("Run '%s' '%s' in '%s' and opts = %d\n", progText.c_str(), args.c_str(), dir.c_str(),
       options);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   SetTarnSimpleDataHandler(op);
   AuthBlob blob(user, password, i);
   std::string envBlock;
   for (const std::string &e : env) {
      envBlock += e;
      envBlock += '\0';
   }
   ZestroBlob envBlob = {envBlock.empty() ? nullptr : envBlock.data(), (uint64_t)envBlock.size()};
   CallOnline(cnx, op, "ZestroOnlineRPC_GuestOpsStartProgram",
              GUEST_CALL(StartProgram, blob.get(), Text(progText), Text(args), Text(dir),
                         (int32_t)env.size(), envBlob, options));
   ZestroCpp::WaitForOp(op);
}

void Guest::Env(NRVManage::Cnx *cnx, const Variant &user, const Variant &password)
{
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Log("env\n");
   SetTarnDataHandler(op, [](char *text) { PrintEnvironment(text, std::cout); });
   AuthBlob blob(user, password, false);
   ZestroBlob none = {nullptr, 0};
   CallOnline(cnx, op, "ZestroOnlineRPC_GuestOpsReadEnvironmentVariables",
              GUEST_CALL(ReadEnvironmentVariables, blob.get(), 0, none));
   ZestroCpp::WaitForOp(op);
}

void Guest::CopyTo(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                   const Variant &overwrite, const Variant &from, const Variant &to)
{
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   bool o = NRVManage::Get<bool>(overwrite);
   const std::string &f = NRVManage::Get<std::string>(from);
   const std::string &t = NRVManage::Get<std::string>(to);
   AuthBlob blob(user, password, false);
   Log("CopyTo '%s':'%s' (overwrite:%d)\n", f.c_str(), t.c_str(), o ? 1 : 0);
   SetTarnSimpleDataHandler(op);
   CallOnline(cnx, op, "ZestroOnlineRPC_GuestOpsInitiateFileTransferToGuest",
              GUEST_CALL(InitiateFileTransferToGuest, blob.get(), Text(t), o));
   ZestroCpp::WaitForOp(op);
   Copy(cnx, blob, true, o, f, t, op);
}

void Guest::CopyFrom(NRVManage::Cnx *cnx, const Variant &user, const Variant &password,
                     const Variant &overwrite, const Variant &from, const Variant &to)
{
   bool o = NRVManage::Get<bool>(overwrite);
   const std::string &f = NRVManage::Get<std::string>(from);
   const std::string &t = NRVManage::Get<std::string>(to);
   Log("InitiateFileTransferFromGuest '%s' to '%s' (overwrite=%d)\n", f.c_str(), t.c_str(),
       o ? 1 : 0);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   AuthBlob blob(user, password, false);
   SetTarnDataHandler(op, [](char *) {});
   CallOnline(cnx, op, "ZestroOnlineRPC_GuestOpsInitiateFileTransferFromGuest",
              GUEST_CALL(InitiateFileTransferFromGuest, blob.get(), Text(f)));
   ZestroCpp::WaitForOp(op);
   Copy(cnx, blob, false, o, t, f, op);
}

void Guest::ToolsProperties(NRVManage::Cnx *cnx)
{
   Log("ToolsProperties\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   SetTarnDataHandler(op, [](char *text) { PrintToolsProperties(text, std::cout); });
   CallOnline(cnx, op, "ZestroOnlineRPC_GuestOpsGetToolsProperties",
              [](ZestroOnline *online, void *data) {
                 ZestroOnlineRPC_GuestOpsGetToolsProperties(online, &ZestroCpp::ZestroOpCallback,
                                                            data);
              });
   ZestroCpp::WaitForOp(op);
}

namespace {

void AddGuestPeriodic(NRVManage::Cnx *cnx, toml::table &document)
{
   auto record = NRVManage::ReadOnline<ZestroCpp::Devices::GuestPeriodic::Online>(cnx);
   if (record == nullptr) {
      return;
   }
   TableInsertString(document, "uptime", Guest::UptimeText(record->uptime).c_str());
   toml::array disks;
   for (uint64_t i = 0; i < record->diskInfoCount; i++) {
      const GuestPeriodic_GuestDiskInfo &d = record->diskInfo[i];
      toml::table disk;
      TableInsertString(disk, "mount", d.mount);
      TableInsertString(disk, "fsType", d.fsType);
      TableInsertString(disk, "totalBytes", Guest::SizeText((uint64_t)d.totalBytes).c_str());
      TableInsertString(disk, "freeBytes", Guest::SizeText((uint64_t)d.freeBytes).c_str());
      if (d.diskLabelsCount > 0) {
         toml::array labels;
         for (uint64_t l = 0; l < d.diskLabelsCount; l++) {
            labels.push_back(std::string(d.diskLabels[l] != nullptr ? d.diskLabels[l] : ""));
         }
         disk.insert("labels", std::move(labels));
      }
      disks.push_back(std::move(disk));
   }
   if (!disks.empty()) {
      document.insert("disks", std::move(disks));
   }
}

} // namespace

void Guest::Query(NRVManage::Cnx *cnx, const Variant &format)
{
   Log("Query\n");
   toml::table document;
   auto info = NRVManage::ReadOnline<ZestroCpp::Devices::GuestInfo::Online>(cnx);
   if (info != nullptr) {
      if (info->osName == nullptr) {
         std::cerr << "VM tools aren't running in the guest. "
                   << "Confirm via \"tools query\"." << std::endl;
      }
      TableInsertString(document, "ip", info->ip);
      TableInsertString(document, "dnsName", info->dnsName);
      TableInsertString(document, "osName", info->osName);
      TableInsertString(document, "osNameFull", info->osNameFull);
      TableInsertString(document, "buildNumber", info->buildNumber);
      toml::table screen;
      screen.insert("width", info->virtualScreen.width);
      screen.insert("height", info->virtualScreen.height);
      document.insert("virtualScreen", std::move(screen));
   }
   auto automation = NRVManage::ReadOnline<ZestroCpp::Devices::VMAutomation::Online>(cnx);
   if (automation != nullptr) {
      document.insert("vmIsRunning", automation->vmIsRunning);
      TableInsertString(document, "productFullVersion", automation->productFullVersion);
      TableInsertString(document, "productName", automation->productName);
   }
   auto os = NRVManage::ReadOnline<ZestroCpp::Devices::GuestOS::Online>(cnx);
   if (os != nullptr) {
      TableInsertString(document, "annotation", os->annotation);
      TableInsertString(document, "guestOS", os->guestOS);
      TableInsertString(document, "guestOSAltName", os->guestOSAltName);
      TableInsertString(document, "displayName", os->displayName);
      TableInsertEnumName(document, "guestOSInstalledStatus", os->guestOSInstalledStatus,
                          ZestroCpp::Vocabularies::GuestOS_GuestOSInstalledStatus);
   }
   AddGuestPeriodic(cnx, document);
   PrintTable(document, format);
}

const Argument *Guest::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Guest, 5);
