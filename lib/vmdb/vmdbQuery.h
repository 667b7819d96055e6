/*
 * The query language of the tree database: a condition over the values at
 * and below each element of an array selects the elements whose absolute
 * paths make up the result.
 *
 *    SELECT FROM $<search path> WHERE <condition>
 *
 * A condition is a term, or a term, "and" or "or", and a condition: the
 * right side is always the whole rest, so connectives group from the right
 * with no precedence (a AND b OR c is a AND (b OR c)).  A term is
 * "(" condition ")", "not" condition (the negation covers the rest up to
 * the end or the closing parenthesis), "EXISTS" $path "WHERE" condition,
 * or a comparison: a $path, one of "=", "<", ">", "!=", and a $path or a
 * literal (a word or a double-quoted text with C escapes).  "=" and "!="
 * compare texts, "<" and ">" 32-bit decimal integers.  Keywords and
 * connectives are case-insensitive; a quoted token is always a literal.
 *
 * Paths of operands are relative to the element being examined; an absent
 * node reads as the empty text.  The query runs with the context it is
 * given, so an identity's security policy limits what it can see: an
 * element it may not read is never examined nor returned.
 */
#ifndef VMDB_VMDBQUERY_H
#define VMDB_VMDBQUERY_H

#include <stdbool.h>

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nesting deeper than this (parentheses, negations, connectives, exists)
 * is a syntax error, so that hostile text cannot exhaust the stack. */
#define VMDB_QUERY_MAX_DEPTH 200

typedef enum VmdbQueryCondKind {
   VMDB_QUERY_ANDOR = 0,
   VMDB_QUERY_COMPARE = 1,
   VMDB_QUERY_EXISTS = 2,
} VmdbQueryCondKind;

typedef enum VmdbQueryOp {
   VMDB_QUERY_AND = 0,      /* and/or */
   VMDB_QUERY_OR = 1,
   VMDB_QUERY_EQ = 0,       /* comparisons */
   VMDB_QUERY_LT = 1,
   VMDB_QUERY_GT = 2,
   VMDB_QUERY_NE = 3,
} VmdbQueryOp;

#define VMDB_QUERY_LITERAL 0
#define VMDB_QUERY_PATH    1

typedef struct VmdbQueryOperand {
   char *text;              /* a path without its "$" */
   int kind;                /* VMDB_QUERY_LITERAL or VMDB_QUERY_PATH */
} VmdbQueryOperand;

typedef struct VmdbQueryCond VmdbQueryCond;

typedef struct VmdbQuerySearch {
   char *path;              /* without its "$" */
   VmdbQueryCond *cond;     /* NULL: every element */
} VmdbQuerySearch;

struct VmdbQueryCond {
   int kind;                /* VmdbQueryCondKind */
   bool negate;
   int op;                  /* VmdbQueryOp of the kind */
   VmdbQueryCond *left;     /* and/or */
   VmdbQueryCond *right;
   VmdbQueryOperand *lhs;   /* comparison */
   VmdbQueryOperand *rhs;
   VmdbQuerySearch *search; /* exists */
};

typedef struct VmdbQuery VmdbQuery;

/* Evaluation failures recorded by VmdbQuery_Run. */
#define VMDB_QUERY_ERR_NONE    0
#define VMDB_QUERY_ERR_PATH    1   /* a search path did not resolve */
#define VMDB_QUERY_ERR_READ    2   /* an operand could not be read */
#define VMDB_QUERY_ERR_OPERAND 3   /* a comparison without an operand */

/* NULL when memory runs out. */
VmdbQuery *VmdbQuery_New(void);
/* 0, or -1 for a syntax error (or no memory); *errorPos (may be NULL): the
 * byte offset in text where the error was found, -1 on success.  A query
 * parsed before is replaced. */
int VmdbQuery_Parse(VmdbQuery *query, const char *text, int *errorPos);
/* Runs the parsed query from ctx's current path, which it leaves as it
 * was; the matches found replace any earlier ones.  A tree-database
 * result; *error (may be NULL): a VMDB_QUERY_ERR_* kind. */
int VmdbQuery_Run(VmdbQuery *query, VmdbCtx *ctx, int *error);
/* 0 and the next match (an absolute path, VMDB_PATH_SIZE bytes), or 1 and
 * an empty buffer when there is none. */
int VmdbQuery_NextMatch(VmdbQuery *query, char *out);
/* NULL allowed. */
void VmdbQuery_Free(VmdbQuery *query);

/* The parsed condition (NULL: none yet, or every element). */
const VmdbQueryCond *VmdbQueryGetCond(const VmdbQuery *query);
/* Logs the condition as a warning. */
void VmdbQueryPrintExpr(const VmdbQueryCond *cond);

#ifdef __cplusplus
}
#endif

#endif
