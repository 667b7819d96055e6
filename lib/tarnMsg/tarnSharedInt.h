/*
 * Inside the automation message library: the generated row tables and the
 * table check over any table (the tests feed it broken ones).
 */
#ifndef CASTWELLMSG_CASTWELLSHAREDINT_H
#define CASTWELLMSG_CASTWELLSHAREDINT_H

#include <stddef.h>
#include <stdint.h>

#include "tarnMsg/tarnShared.h"

typedef struct TarnErrorInfo {
   uint64_t code;
   const char *name;
   const char *msgText;   /* "@&!*@*@(msg.castwellErrMsgId.<name>)<English>" */
} TarnErrorInfo;

extern "C" {
extern const TarnCommandInfo tarnCommandInfoTable[TARN_COMMAND_TABLE_ROWS];
extern const TarnErrorInfo tarnErrorTable[TARN_ERROR_TABLE_ROWS];

bool TarnMsgValidateCommandTable(const TarnCommandInfo *table, size_t rows);
/* The row answering a code: the first with it, else the closing TARN_E_FAIL. */
size_t TarnErrorRowIndex(TarnError error);
/* Drops the kept texts, so a test can look rows up for the first time again. */
void TarnErrorForgetTexts(void);
/* Zeroes a sensitive string or blob value in place. */
void TarnPropertyWipeValue(TarnPropertyValue *property);
}

#endif
