/*
 * The query language: a tokenizer with one token of push-back, a
 * recursive-descent parser into condition nodes, and an evaluator that
 * walks the elements of the search path with the caller's context.
 *
 * Every recursion (parsing, evaluating, freeing) follows the nesting of
 * the text, which the parser bounds by VMDB_QUERY_MAX_DEPTH.  Nothing here
 * throws across the interface: an allocation failure ends the parse with
 * -1 and the run with -7.
 */
#include "vmdb/vmdbQuery.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "log/log.h"
#include "core/scopeGuard.h"

struct VmdbQuery {
   VmdbQuerySearch *search = nullptr;
   std::vector<std::string> matches;
   size_t cursor = 0;
};

namespace {

enum TokKind { TOK_END, TOK_WORD, TOK_QUOTED, TOK_LPAREN, TOK_RPAREN, TOK_OP, TOK_BAD };

struct Token {
   TokKind kind = TOK_END;
   std::string text;
   int offset = 0;
   int op = 0;   // TOK_OP: a VmdbQueryOp comparison
};

class Tokenizer {
public:
   explicit Tokenizer(const char *text) : text_(text) {}

   Token Next()
   {
      if (havePushed_) {
         havePushed_ = false;
         return pushed_;
      }
      return Scan();
   }
   void PushBack(const Token &t)
   {
      pushed_ = t;
      havePushed_ = true;
   }

private:
   static bool IsSpace(char c)
   {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
   }
   bool OperatorAt(size_t at) const
   {
      char c = text_[at];
      return c == '<' || c == '=' || c == '>' || (c == '!' && at + 1 < text_.size() &&
                                                  text_[at + 1] == '=');
   }

   Token Scan()
   {
      while (pos_ < text_.size() && IsSpace(text_[pos_])) {
         pos_++;
      }
      Token t;
      t.offset = static_cast<int>(pos_);
      if (pos_ >= text_.size()) {
         return t;
      }
      char c = text_[pos_];
      if (c == '"') {
         return Quoted(t);
      }
      if (c == '(' || c == ')') {
         t.kind = c == '(' ? TOK_LPAREN : TOK_RPAREN;
         t.text.assign(1, c);
         pos_++;
         return t;
      }
      if (OperatorAt(pos_)) {
         t.kind = TOK_OP;
         if (c == '!') {
            t.text = "!=";
            t.op = VMDB_QUERY_NE;
            pos_ += 2;
         } else {
            t.text.assign(1, c);
            t.op = c == '=' ? VMDB_QUERY_EQ : c == '<' ? VMDB_QUERY_LT : VMDB_QUERY_GT;
            pos_++;
         }
         return t;
      }
      size_t start = pos_;
      while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '(' &&
             text_[pos_] != ')' && !OperatorAt(pos_)) {
         pos_++;
      }
      t.kind = TOK_WORD;
      t.text = text_.substr(start, pos_ - start);
      return t;
   }

   /* Runs to the next unescaped quote; an unknown escape ends the text
    * there (a NUL would), the token still running to its quote. */
   Token Quoted(Token t)
   {
      pos_++;
      bool cut = false;
      while (pos_ < text_.size()) {
         char c = text_[pos_++];
         if (c == '"') {
            t.kind = TOK_QUOTED;
            return t;
         }
         if (c == '\\') {
            if (pos_ >= text_.size()) {
               break;
            }
            char e = text_[pos_++];
            switch (e) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case 'a': c = '\a'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'v': c = '\v'; break;
            default: c = '\0'; break;
            }
         }
         if (c == '\0') {
            cut = true;
         }
         if (!cut) {
            t.text.push_back(c);
         }
      }
      t.kind = TOK_BAD;   // no closing quote
      return t;
   }

   std::string text_;
   size_t pos_ = 0;
   Token pushed_;
   bool havePushed_ = false;
};

bool IsWord(const Token &t, const char *word)
{
   return t.kind == TOK_WORD && strcasecmp(t.text.c_str(), word) == 0;
}

bool IsKeyword(const Token &t)
{
   return IsWord(t, "FROM") || IsWord(t, "WHERE") || IsWord(t, "EXISTS") || IsWord(t, "SELECT");
}

void FreeOperand(VmdbQueryOperand *o)
{
   if (o != nullptr) {
      free(o->text);
      delete o;
   }
}

void FreeSearch(VmdbQuerySearch *s);

void FreeCond(VmdbQueryCond *c)
{
   if (c == nullptr) {
      return;
   }
   FreeCond(c->left);
   FreeCond(c->right);
   FreeOperand(c->lhs);
   FreeOperand(c->rhs);
   FreeSearch(c->search);
   delete c;
}

void FreeSearch(VmdbQuerySearch *s)
{
   if (s != nullptr) {
      free(s->path);
      FreeCond(s->cond);
      delete s;
   }
}

using CondPtr = norvane::Owned<VmdbQueryCond, FreeCond>;

char *Dup(const std::string &s)
{
   char *p = strdup(s.c_str());
   if (p == nullptr) {
      throw std::bad_alloc();
   }
   return p;
}

VmdbQueryCond *NewCond(int kind)
{
   VmdbQueryCond *c = new VmdbQueryCond;
   memset(c, 0, sizeof *c);
   c->kind = kind;
   return c;
}

VmdbQueryOperand *NewOperand(const Token &t)
{
   VmdbQueryOperand *o = new VmdbQueryOperand{nullptr, VMDB_QUERY_LITERAL};
   if (t.kind == TOK_WORD && !t.text.empty() && t.text[0] == '$') {
      o->kind = VMDB_QUERY_PATH;
      o->text = strdup(t.text.c_str() + 1);
   } else {
      o->text = strdup(t.text.c_str());
   }
   if (o->text == nullptr) {
      delete o;
      throw std::bad_alloc();
   }
   return o;
}

bool IsPathToken(const Token &t)
{
   return t.kind == TOK_WORD && !t.text.empty() && t.text[0] == '$';
}

class Parser {
public:
   explicit Parser(const char *text) : tok_(text) {}

   /* The whole query; nullptr (with the error offset) on a syntax error. */
   VmdbQuerySearch *Query()
   {
      if (!IsWord(Expect(), "SELECT") || !IsWord(Expect(), "FROM")) {
         return Fail();
      }
      Token path = tok_.Next();
      if (!IsPathToken(path)) {
         return Fail(path);
      }
      if (!IsWord(Expect(), "WHERE")) {
         return Fail();
      }
      CondPtr cond(Cond(0));
      if (failed_) {
         return nullptr;
      }
      VmdbQuerySearch *s = new VmdbQuerySearch{nullptr, nullptr};
      s->path = strdup(path.text.c_str() + 1);
      if (s->path == nullptr) {
         delete s;
         throw std::bad_alloc();
      }
      s->cond = cond.release();
      return s;
   }

   int ErrorPos() const { return errorPos_; }

private:
   Token Expect()
   {
      last_ = tok_.Next();
      return last_;
   }
   VmdbQuerySearch *Fail() { return Fail(last_); }
   VmdbQuerySearch *Fail(const Token &at)
   {
      failed_ = true;
      errorPos_ = at.offset;
      return nullptr;
   }
   VmdbQueryCond *FailCond(const Token &at)
   {
      Fail(at);
      return nullptr;
   }

   /* condition: term [("and" | "or") condition]. */
   VmdbQueryCond *Cond(int depth)
   {
      Token here = tok_.Next();
      tok_.PushBack(here);
      if (depth >= VMDB_QUERY_MAX_DEPTH) {
         return FailCond(here);
      }
      CondPtr term(Term(depth));
      if (failed_) {
         return nullptr;
      }
      Token t = tok_.Next();
      if (t.kind == TOK_END) {
         return term.release();
      }
      if (t.kind == TOK_RPAREN) {
         // Closes an open "(" for the caller, or ends the whole condition.
         tok_.PushBack(t);
         return term.release();
      }
      if (IsWord(t, "and") || IsWord(t, "or")) {
         CondPtr right(Cond(depth + 1));
         if (failed_) {
            return nullptr;
         }
         VmdbQueryCond *c = NewCond(VMDB_QUERY_ANDOR);
         c->op = IsWord(t, "and") ? VMDB_QUERY_AND : VMDB_QUERY_OR;
         c->left = term.release();
         c->right = right.release();
         return c;
      }
      // A term after a complete term, "not" included: refused rather than
      // silently dropping the earlier one.
      return FailCond(t);
   }

   VmdbQueryCond *Term(int depth)
   {
      Token t = tok_.Next();
      if (t.kind == TOK_END || t.kind == TOK_RPAREN || t.kind == TOK_BAD || t.kind == TOK_OP) {
         return FailCond(t);
      }
      if (t.kind == TOK_LPAREN) {
         CondPtr inner(Cond(depth + 1));
         if (failed_) {
            return nullptr;
         }
         Token close = tok_.Next();
         if (close.kind != TOK_RPAREN) {
            return FailCond(close);
         }
         return inner.release();
      }
      if (IsWord(t, "not")) {
         VmdbQueryCond *c = Cond(depth + 1);
         if (failed_) {
            return nullptr;
         }
         c->negate = !c->negate;
         return c;
      }
      if (IsWord(t, "and") || IsWord(t, "or")) {
         return FailCond(t);
      }
      if (IsWord(t, "EXISTS")) {
         Token path = tok_.Next();
         if (!IsPathToken(path)) {
            return FailCond(path);
         }
         Token where = tok_.Next();
         if (!IsWord(where, "WHERE")) {
            return FailCond(where);
         }
         CondPtr inner(Cond(depth + 1));
         if (failed_) {
            return nullptr;
         }
         CondPtr c(NewCond(VMDB_QUERY_EXISTS));
         c->search = new VmdbQuerySearch{nullptr, nullptr};
         c->search->path = Dup(path.text.substr(1));
         c->search->cond = inner.release();
         return c.release();
      }
      if (IsKeyword(t) || !IsPathToken(t)) {
         return FailCond(t);
      }
      Token op = tok_.Next();
      if (op.kind != TOK_OP) {
         return FailCond(op);
      }
      Token right = tok_.Next();
      if (right.kind != TOK_WORD && right.kind != TOK_QUOTED) {
         return FailCond(right);
      }
      CondPtr c(NewCond(VMDB_QUERY_COMPARE));
      c->op = op.op;
      c->lhs = NewOperand(t);
      c->rhs = NewOperand(right);
      return c.release();
   }

   Tokenizer tok_;
   Token last_;
   bool failed_ = false;
   int errorPos_ = -1;
};

/* ---- Evaluation ---- */

struct Run {
   VmdbCtx *ctx;
   VmdbQuery *query;
   int error = VMDB_QUERY_ERR_NONE;
};

int Search(Run *run, const VmdbQuerySearch *search, bool top, bool *found);

/* An operand's value at the current element; an absent node is "". */
int Value(Run *run, const VmdbQueryOperand *o, std::string *out)
{
   if (o->kind != VMDB_QUERY_PATH) {
      *out = o->text;
      return 0;
   }
   char *text = nullptr;
   int ret = Vmdb_AllocGet(run->ctx, "", o->text, &text);
   if (ret == VMDB_E_NOVALUE) {
      out->clear();
      return 0;
   }
   if (ret < 0) {
      run->error = VMDB_QUERY_ERR_READ;
      return ret;
   }
   out->assign(text != nullptr ? text : "");
   free(text);
   return 0;
}

int32_t AsInt(const std::string &s)
{
   return static_cast<int32_t>(strtol(s.c_str(), nullptr, 10));
}

int Eval(Run *run, const VmdbQueryCond *c, bool *result)
{
   if (c == nullptr) {
      *result = true;
      return 0;
   }
   bool r = false;
   int ret = 0;
   switch (c->kind) {
   case VMDB_QUERY_ANDOR: {
      ret = Eval(run, c->left, &r);
      if (ret >= 0 && (c->op == VMDB_QUERY_AND ? r : !r)) {
         ret = Eval(run, c->right, &r);
      }
      break;
   }
   case VMDB_QUERY_COMPARE: {
      if (c->lhs == nullptr || c->rhs == nullptr) {
         run->error = VMDB_QUERY_ERR_OPERAND;
         return VMDB_E_INVALIDARG;
      }
      std::string a;
      std::string b;
      if ((ret = Value(run, c->lhs, &a)) < 0 || (ret = Value(run, c->rhs, &b)) < 0) {
         return ret;
      }
      switch (c->op) {
      case VMDB_QUERY_EQ: r = a == b; break;
      case VMDB_QUERY_NE: r = a != b; break;
      case VMDB_QUERY_LT: r = AsInt(a) < AsInt(b); break;
      case VMDB_QUERY_GT: r = AsInt(a) > AsInt(b); break;
      default:
         run->error = VMDB_QUERY_ERR_OPERAND;
         return VMDB_E_INVALIDARG;
      }
      break;
   }
   case VMDB_QUERY_EXISTS:
      if (c->search == nullptr) {
         run->error = VMDB_QUERY_ERR_OPERAND;
         return VMDB_E_INVALIDARG;
      }
      ret = Search(run, c->search, false, &r);
      break;
   default:
      return VMDB_E_INVALIDARG;
   }
   if (ret < 0) {
      return ret;
   }
   *result = c->negate ? !r : r;
   return 0;
}

/* The first element below the current path: "#" arrays, else "##". */
int FirstElement(VmdbCtx *ctx, char *out)
{
   int ret = Vmdb_GetNextSibling(ctx, "#", out);
   if (ret == VMDB_E_NOTFOUND) {
      ret = Vmdb_GetNextSibling(ctx, "##", out);
   }
   return ret;
}

/* Visits the elements of search's path (relative to the current path,
 * which it restores): the top search collects the matches, an exists
 * search stops at the first. */
int Search(Run *run, const VmdbQuerySearch *search, bool top, bool *found)
{
   *found = false;
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(run->ctx, saved);
   int ret = Vmdb_SetCurrentPath(run->ctx, search->path);
   if (ret < 0) {
      run->error = VMDB_QUERY_ERR_PATH;
      return ret;
   }
   char array[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(run->ctx, array);
   char element[VMDB_PATH_SIZE];
   ret = FirstElement(run->ctx, element);
   while (ret == 0) {
      // An element the context may not read is neither examined nor
      // returned (nor is its name).
      int visible = Vmdb_Exists(run->ctx, element);
      if (visible == VMDB_E_ACCESS) {
         ret = Vmdb_GetNextSibling(run->ctx, element, element);
         continue;
      }
      bool holds = false;
      ret = Vmdb_SetCurrentPath(run->ctx, element);
      if (ret >= 0) {
         ret = Eval(run, search->cond, &holds);
         int back = Vmdb_SetCurrentPath(run->ctx, array);
         if (ret >= 0) {
            ret = back;
         }
      }
      if (ret < 0) {
         break;
      }
      if (holds) {
         if (!top) {
            *found = true;
            break;
         }
         char real[VMDB_PATH_SIZE];
         if ((ret = Vmdb_GetRealPath(run->ctx, element, real)) < 0) {
            break;
         }
         run->query->matches.emplace_back(real);
      }
      ret = Vmdb_GetNextSibling(run->ctx, element, element);
   }
   Vmdb_SetCurrentPath(run->ctx, saved);
   return ret < 0 ? ret : 0;
}

void Print(const VmdbQueryCond *c, std::string *out)
{
   static const char *const kOps[] = {" = ", " < ", " > ", " != "};
   if (c->negate) {
      out->append("NOT ");
   }
   out->append("( ");
   switch (c->kind) {
   case VMDB_QUERY_COMPARE:
      out->append(c->lhs != nullptr ? c->lhs->text : "").append(" ");
      out->append(c->op >= 0 && c->op <= 3 ? kOps[c->op] : " ? ");
      out->append(c->rhs != nullptr ? c->rhs->text : "").append(" ");
      break;
   case VMDB_QUERY_EXISTS:
      out->append("EXISTS ");
      if (c->search != nullptr) {
         out->append(c->search->path).append(" ").append(" WHERE ");
         if (c->search->cond != nullptr) {
            Print(c->search->cond, out);
         }
      }
      break;
   case VMDB_QUERY_ANDOR:
      if (c->left != nullptr) {
         Print(c->left, out);
      }
      out->append(c->op == VMDB_QUERY_AND ? "AND " : "OR ");
      if (c->right != nullptr) {
         Print(c->right, out);
      }
      break;
   default:
      break;
   }
   out->append(") ");
}

}  // namespace

extern "C" {

VmdbQuery *VmdbQuery_New(void)
{
   return new (std::nothrow) VmdbQuery;
}

int VmdbQuery_Parse(VmdbQuery *query, const char *text, int *errorPos)
{
   if (errorPos != nullptr) {
      *errorPos = -1;
   }
   if (query == nullptr || text == nullptr) {
      return VMDB_E_FAIL;
   }
   FreeSearch(query->search);
   query->search = nullptr;
   try {
      Parser p(text);
      query->search = p.Query();
      if (query->search == nullptr) {
         if (errorPos != nullptr) {
            *errorPos = p.ErrorPos();
         }
         return VMDB_E_FAIL;
      }
   } catch (const std::bad_alloc &) {
      return VMDB_E_FAIL;
   }
   return 0;
}

int VmdbQuery_Run(VmdbQuery *query, VmdbCtx *ctx, int *error)
{
   if (error != nullptr) {
      *error = VMDB_QUERY_ERR_NONE;
   }
   if (query == nullptr || ctx == nullptr || query->search == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   query->matches.clear();
   query->cursor = 0;
   Run run{ctx, query};
   int ret;
   try {
      bool found = false;
      ret = Search(&run, query->search, true, &found);
   } catch (const std::bad_alloc &) {
      ret = VMDB_E_NOMEM;
   }
   if (error != nullptr) {
      *error = run.error;
   }
   return ret;
}

int VmdbQuery_NextMatch(VmdbQuery *query, char *out)
{
   out[0] = '\0';
   if (query == nullptr || query->cursor >= query->matches.size()) {
      return VMDB_S_FALSE;
   }
   const std::string &m = query->matches[query->cursor++];
   size_t n = std::min(m.size(), static_cast<size_t>(VMDB_PATH_MAX));
   memcpy(out, m.data(), n);
   out[n] = '\0';
   return 0;
}

void VmdbQuery_Free(VmdbQuery *query)
{
   if (query != nullptr) {
      FreeSearch(query->search);
      delete query;
   }
}

const VmdbQueryCond *VmdbQueryGetCond(const VmdbQuery *query)
{
   return query == nullptr || query->search == nullptr ? nullptr : query->search->cond;
}

void VmdbQueryPrintExpr(const VmdbQueryCond *cond)
{
   if (cond == nullptr) {
      return;
   }
   std::string text;
   try {
      Print(cond, &text);
   } catch (const std::bad_alloc &) {
      return;
   }
   Warning("%s\n", text.c_str());
}

}  // extern "C"
