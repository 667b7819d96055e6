/*
 * An embedded accessor table over a dictionary.  The slots are the ones of
 * ConfigOps_CreateForDict, copied out of a table made for the purpose, so
 * that the two kinds of table can never differ.
 */
#include "config/configOpsDict.h"

extern "C" void ConfigOps_InitDict(ConfigOps *ops, Dictionary *dict)
{
   ConfigOps *table = ConfigOps_CreateForDict(dict);
   *ops = *table;
   ConfigOps_Free(table);
}
