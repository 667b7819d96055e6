/*
 * The method registry as the offline entry points read it: the online core's
 * full registry, under the names the entry points call.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEREGISTRY_H
#define ZESTROOFFLINE_ZESTROOFFLINEREGISTRY_H

#include "zestro/zestroRegistry.h"

#endif
