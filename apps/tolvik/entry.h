/*
 * The guarded part of tolvik's run: parse the command line, then run a
 * parser-level handler (help, version), a standalone command, or a command
 * on the VM that the configuration path names.  Every failure of the front
 * end ends here as one error line on standard error (plus the usage text
 * for a usage error, commandError.h) and the status 255.
 */
#ifndef TOLVIK_ENTRY_H
#define TOLVIK_ENTRY_H

#include "tolvik/commandParser.h"

constexpr int TolvikFailure = 255;

/* 0 on success, TolvikFailure after a reported failure. */
int RunCommandLine(CommandLine &line, CommandParser &parser);

#endif
