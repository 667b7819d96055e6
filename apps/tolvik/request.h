/*
 * The request path: running the picked command on the VM whose
 * configuration path the parse found (opening the offline and online
 * handles and the connection, unlocking an encrypted configuration with
 * the parser's password, attaching to a running VM process).
 *
 * Called with a parse that picked a command that is not standalone, whose
 * required arguments are given and whose configuration path is set.
 * Failures are thrown (std::runtime_error for a failed library call).
 */
#ifndef TOLVIK_REQUEST_H
#define TOLVIK_REQUEST_H

#include "tolvik/commandParser.h"

void RunVMCommand(CommandParser &parser);

#endif
