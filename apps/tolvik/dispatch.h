/*
 * Handler dispatch: turns a picked row into a call of its handler with one
 * value per child row, in child order (the given value when set, else the
 * default).  Handlers get references to the values inside the rows.
 *
 * A handler of none calls nothing.  A handler whose shape does not match
 * its count, or a row with fewer children than the count, is a table error
 * and raises NRVManage::UnexpectedIndex.  Whatever a handler throws passes
 * through unchanged.
 */
#ifndef TOLVIK_DISPATCH_H
#define TOLVIK_DISPATCH_H

#include <vector>

#include "tolvik/argument.h"

/* Command functions that take the connection (alternatives 0-9). */
void DispatchCommand(const CommandHandler &handler, NRVManage::Cnx *cnx,
                     const std::vector<Argument> &children);
/* Standalone functions that take no connection (alternatives 11-20). */
void DispatchParserHandler(const CommandHandler &handler, const std::vector<Argument> &children);
/* Parser-level functions (help, version: alternative 10). */
void CallParserLevelHandler(const CommandHandler &handler, CommandParser *parser);

#endif
