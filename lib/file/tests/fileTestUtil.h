/* Moved to testsupport/testFiles.h; kept for branches that still include the old path. */
#include "testsupport/testFiles.h"
