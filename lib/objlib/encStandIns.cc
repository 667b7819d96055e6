/*
 * The encrypted-file ("encfile", index 4) and encrypted-object ("encobj",
 * index 7) back ends as registrations only: their names, capabilities and
 * error classes are in place so that paths and errors find them; every slot
 * is empty, so each operation answers "Operation not supported" until their
 * bodies arrive.
 */
#include "objlib/objlibInt.h"

namespace {

const ObjLibBackendOps kEmptyOps = {};
const char *const kEncFileCapabilities[] = {"namespaceFileNeeded", "SMPFTCapable", nullptr};
const char *const kEncObjCapabilities[] = {"namespaceFileNeeded", "snapshotPrepare",
                                           "SMPFTCapable", nullptr};

}  // namespace

extern "C" {

const ObjLibBackend gObjLibEncFileBE = {"encfile", &kEmptyOps, kEncFileCapabilities, nullptr};
const ObjLibBackend gObjLibEncObjBE = {"encobj", &kEmptyOps, kEncObjCapabilities, nullptr};

}  // extern "C"
