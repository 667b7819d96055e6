/*
 * The encrypted-object back end ("encobj", index 7) as a registration only:
 * its name, capabilities and error class are in place so that paths and
 * errors find it; every slot is empty, so each operation answers "Operation
 * not supported" until its body arrives.
 */
#include "objlib/objlibInt.h"

namespace {

/* No slot named: every entry gives the answer of an empty slot. */
const ObjLibBackendOps kEmptyOps = {};
const char *const kEncObjCapabilities[] = {"namespaceFileNeeded", "snapshotPrepare",
                                           "SMPFTCapable", nullptr};

}  // namespace

extern "C" {

const ObjLibBackend gObjLibEncObjBE = {"encobj", &kEmptyOps, kEncObjCapabilities, nullptr};

}  // extern "C"
