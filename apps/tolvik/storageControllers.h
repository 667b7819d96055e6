/*
 * What the Nvme and Sata modules share: their argument rows, the listing
 * with its notice for a VM without adapters, and the free-address search,
 * whose answer comes back as the search message rather than as success.
 */
#ifndef TOLVIK_STORAGECONTROLLERS_H
#define TOLVIK_STORAGECONTROLLERS_H

#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/msgfmt.h"
#include "tolvik/devicePattern.h"
#include "tolvik/outputPrinter.h"

inline const char kStorageMaxDevicesHelp[] =
   "Set the maximum number of potential devices (addresses) per HBA.";

inline Argument StoragePositional(const char *name, const char *help,
                                  const NRVManage::Variant &typeDefault)
{
   return MakePositional(name, help, ArgumentKind::Required, typeDefault, ArgumentPositional);
}

inline Argument StorageLabel()
{
   return StoragePositional("<deviceLabel>", "Device label", std::string());
}

inline std::vector<Argument> StorageMoveArguments()
{
   return {StoragePositional("<fromDeviceLabel>", "From Device label", std::string()),
           StoragePositional("<toDeviceLabel>", "To Device label", std::string())};
}

inline Argument StoragePciSlot()
{
   return StoragePositional("<pciSlotNumber>", "The PCI slot number", (int32_t)0);
}

inline Argument StorageMaxDevices()
{
   return StoragePositional("<maxDevices>", "maximum number of devices (addresses) per HBA",
                            (int32_t)0);
}

/* The listing; notice goes out first, on its own line, when no adapter is
 * configured. */
template <typename Tag, typename Render>
void StorageQuery(NRVManage::Cnx *cnx, const NRVManage::Variant &format, const char *notice,
                  Render render)
{
   NRVManage::RunQuery<Tag>(cnx, format,
                            [&](toml::table &table, const typename Tag::Record &record) {
                               if (record.perHBACount == 0) {
                                  std::cout << notice << std::endl;
                               }
                               render(table, record);
                            });
}

using StorageSearch = void (*)(const ZestroCpp::ZestroCnx *, const ZestroCpp::Ptr &,
                               const std::string &);

/* Prints the first free address, or notFound when the adapter is unknown;
 * a search without a free address fails with the search message. */
inline void StorageFindFirstFree(NRVManage::Cnx *cnx, const NRVManage::Variant &device,
                                 const NRVManage::Variant &format, const char *notFound,
                                 StorageSearch search)
{
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   std::string label = NRVManage::Get<std::string>(device);
   Log("FindFirstFree %s\n", label.c_str());
   std::string missing = notFound;
   op->SetResultHandler([missing, &format](NRVManage::Op *,
                                           const ZestroCpp::ZestroResult &result) {
      std::shared_ptr<MsgList> messages = ZestroCpp::ZestroResultMsgList(result);
      if (ZestroCpp::ZestroResultSucceeded(result) || messages == nullptr) {
         throw TolvikError<ErrorKind::BadInput>(ZestroCpp::ZestroResultErrorText(result));
      }
      const MsgList *m = ResultFirstMessage(messages.get());
      const char *id = m != nullptr ? m->id : nullptr;
      if (id == nullptr || strcmp(id, "msg.zestro.findFirstFree") != 0) {
         if (!IsAbsentDeviceAnswer(result)) {
            throw TolvikError<ErrorKind::Failure>(ZestroCpp::ZestroResultErrorText(result));
         }
         if (!FormatAskedFor(format)) {
            std::cout << missing << std::endl;
            return;
         }
         std::cerr << missing << std::endl;   /* the document stays alone */
         PrintTable(toml::table(), format);
         return;
      }
      int32_t found = 0;
      if (!MessageNumberArgument(m, 0, &found) || found == 0 || m->numArgs < 2 ||
          m->args[1].type != MSGFMT_ARG_STRING8) {
         throw TolvikError<ErrorKind::BadInput>(ZestroCpp::ZestroResultErrorText(result));
      }
      toml::table table;
      TableInsertString(table, "FindFirstFree", MessageTextArgument(m, 1));
      PrintTable(table, format);
   });
   search(cnx, op, label);
   ZestroCpp::WaitForOp(op);
}

#endif
