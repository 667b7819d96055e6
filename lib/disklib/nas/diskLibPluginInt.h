/*
 * Inside the disk library: the plug-in registry, the references disks hold
 * on transport plug-ins, and the "plugin" extent.
 */
#ifndef DISKLIB_DISKLIBPLUGININT_H
#define DISKLIB_DISKLIBPLUGININT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/nas/diskLibPlugin.h"
#include "disklib/extent/extentInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Descriptor;
struct DDB;

/* Library init and exit: the registry lock; exit unloads every plug-in. */
void DiskLibPluginInit(void);
void DiskLibPluginUnloadAll(void);

/* The library's plug-in directory (heap text). */
char *DiskLibPluginDirectory(void);
/* One library file, checked and loaded; its plug-ins are registered. */
DiskLibError DiskLibPluginLoadFile(const char *path);
/* At library start: the plug-in directory, when the program asked for it. */
void DiskLibPluginLoadAtStart(void);
/* The plug-ins of a library that is already open ("(Norvane internal)"). */
DiskLibError DiskLibPluginRegisterHandle(void *libraryHandle, const char *libraryName);

/* The full conversion of a plug-in result. */
DiskLibError DiskLibPluginConvertResult(TarnDiskLibError result);

/* A disk's hold on the transport plug-in that serves its URL. */
typedef struct DiskLibPluginRef DiskLibPluginRef;
/* NULL when the URL has no "://" or no plug-in claims its scheme. */
DiskLibPluginRef *DiskLibPluginFindTransport(const char *url);
void DiskLibPluginRelease(DiskLibPluginRef *ref);
/* The plug-in's display text for a URL it claims, else NULL. */
char *DiskLibPluginDisplayPath(const char *url);
/* "file:nbdssl:nbd" and the registered transport plug-ins. */
char *DiskLibPluginTransportModes(void);

/* The descriptor reader's open of a plug-in URL: the descriptor takes the
 * plug-in's disk information, *firstExtent the "plugin" extent. */
DiskLibError DiskLibPluginOpenDescriptor(DiskLibPluginRef *ref, struct Descriptor *d,
                                         uint32_t openFlags, DiskExtent **firstExtent,
                                         uint64_t *capacity);
/* The disk database of a plug-in disk (value NULL: none). */
DiskLibError DiskLibPluginMetadataGet(DiskLibPluginRef *ref, const char *key, char **value);
DiskLibError DiskLibPluginMetadataSet(DiskLibPluginRef *ref, const char *key,
                                      const char *value);
char **DiskLibPluginMetadataKeys(DiskLibPluginRef *ref);
DiskLibError DiskLibPluginGeometrySet(DiskLibPluginRef *ref, struct DDB *ddb);

/* Walks the plug-ins of one type; each is held while visited.  The
 * visitor answers false to stop. */
typedef bool (*DiskLibPluginVisitor)(void *data, const TarnDiskLibPlugin *plugin, void *entry);
void DiskLibPluginIterate(uint32_t type, DiskLibPluginVisitor visit, void *data);
/* Use counts of a registry entry handed to a visitor. */
void DiskLibPluginHold(void *entry);
void DiskLibPluginDrop(void *entry);

extern const ExtentInterface PluginExtentInterface;

#ifdef __cplusplus
}
#endif

#endif
