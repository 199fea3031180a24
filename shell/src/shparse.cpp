// The shell's scanner and parser. The parser is a pushdown automaton written out by hand: one
// frame per open construct (the input, a group, a list of if/while/until), each with the state
// of its job list. It accepts exactly the LALR(1) grammar of the shell language and stops at the
// same token such a parser would, so its messages name the token that cannot follow.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "qovsh_priv.h"
#include "shparse.h"
#include "sysmem.h"
#include "system.h"

shparse_stats_t shparse_stats;
FW_BSS(shparse_stats);

namespace {

enum Tok : uint8_t {
  T_WORD, T_IF, T_THEN, T_ELSE, T_FI, T_WHILE, T_UNTIL, T_DO, T_DONE,
  T_APPEND, T_LT, T_GT, T_PIPE, T_AMP, T_SEMI, T_LPAREN, T_RPAREN, T_LF, T_EOF, T_BAD,
};

struct Keyword {
  const char* text;
  Tok tok;
};
constexpr Keyword KEYWORDS[] = {{"if", T_IF},       {"then", T_THEN}, {"else", T_ELSE},
                                {"fi", T_FI},       {"while", T_WHILE}, {"until", T_UNTIL},
                                {"do", T_DO},       {"done", T_DONE}};

enum FrameKind : uint8_t {
  F_TOP, F_GROUP, F_IF_COND, F_IF_THEN, F_IF_ELSE, F_WHILE_COND, F_WHILE_BODY, F_UNTIL_COND,
  F_UNTIL_BODY,
};

enum State : uint8_t {
  S_LIST_START,    // leading line feeds allowed, then a pipeline
  S_ELEMENT,       // a pipeline element must come (after "|", or at a group's start)
  S_WORDS,         // in a simple command's words
  S_REDIRS,        // after a redirection (or a group's ")"): only redirections
  S_REDIR_NAME,    // after "<", ">" or ">>"
  S_AFTER_ELEMENT, // after "fi" or "done"
  S_AFTER_AMP,
  S_AFTER_SEMI,
  S_AFTER_LF,
};

struct Frame {
  FrameKind kind;
  State state;
  Tok redir;                    // the redirection waiting for its name
  qovsh_parse_node* owner;      // the group or compound node this frame fills
  qovsh_parse_node* first;      // first pipeline of the job list
  qovsh_parse_node* last;       // last pipeline of the job list
  qovsh_parse_node* pipe_first; // first element of the pipeline being read
  qovsh_parse_node* pipe_last;
  qovsh_parse_node* cur;        // the node redirections and "&" belong to
};

struct Parser {
  char status[256];
  int line;
  // The input block (pool 1) and the scanner's position in it.
  char* block;
  size_t len, pos;
  // The node register of the current parse.
  qovsh_parse_node* nodes[SHPARSE_MAX_NODES];
  int node_count;
  bool node_overflow;
  bool no_memory;
  ID lock;
};
Parser P;
FW_BSS(P);

// The lock that keeps parses apart: made on first use.
class ParseLock {
 public:
  ParseLock() {
    if (!P.lock) {
      const T_CMTX c{TA_TFIFO, 0};
      const ER_ID id = acre_mtx(&c);
      loc_cpu();
      if (!P.lock && id > 0) P.lock = id;
      else if (id > 0) held_extra_ = id;
      unl_cpu();
      if (held_extra_) del_mtx(held_extra_);
    }
    if (P.lock) ok_ = loc_mtx(P.lock) == E_OK;
  }
  ~ParseLock() {
    if (ok_) unl_mtx(P.lock);
  }
  ParseLock(const ParseLock&) = delete;
  ParseLock& operator=(const ParseLock&) = delete;

 private:
  bool ok_ = false;
  ID held_extra_ = 0;
};

void set_status(const char* what, const char* text, size_t n) {
  if (n > 200) n = 200;
  std::snprintf(P.status, sizeof P.status, "line %d: %s '%.*s'", P.line, what,
                static_cast<int>(n), text);
}

// ---- scanner ----

bool word_char(unsigned char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '#') return !first;
  return std::strchr("!$%*+,-./:=?@\\_~", c) != nullptr && c != 0;
}

struct Token {
  Tok tok;
  const char* text;
  size_t n;
};

// Scans a quoted word whose opening quote is at `at`; the position after its closing quote, or
// 0 when no closing quote comes before a line feed or the end.
size_t quoted_end(size_t at) {
  for (size_t i = at + 1; i < P.len; ++i) {
    if (P.block[i] == '\'') return i + 1;
    if (P.block[i] == '\n') return 0;
  }
  return 0;
}

Token next_token() {
  for (;;) {
    while (P.pos < P.len && (P.block[P.pos] == ' ' || P.block[P.pos] == '\t')) ++P.pos;
    if (P.pos >= P.len) return {T_EOF, "", 0};
    const size_t start = P.pos;
    const unsigned char c = static_cast<unsigned char>(P.block[start]);
    const char* s = P.block + start;
    if (c == '#') {  // a comment up to the line feed
      while (P.pos < P.len && P.block[P.pos] != '\n') ++P.pos;
      continue;
    }
    if (c == '\'') {
      size_t end = quoted_end(start);
      if (end) {
        // A quoted word right before another quote joins the next quoted word.
        while (end < P.len && P.block[end] == '\'') {
          const size_t more = quoted_end(end);
          if (!more) break;
          end = more;
        }
        P.pos = end;
        return {T_WORD, s, end - start};
      }
      size_t lf = start;
      while (lf < P.len && P.block[lf] != '\n') ++lf;
      if (lf < P.len) {  // dropped up to the line feed; scanning goes on with it
        set_status("unterminated string", s, lf - start);
        P.pos = lf;
        continue;
      }
      P.pos = start + 1;
      return {T_BAD, s, 1};
    }
    if (word_char(c, true)) {
      size_t i = start + 1;
      while (i < P.len && word_char(static_cast<unsigned char>(P.block[i]), false)) ++i;
      P.pos = i;
      const size_t n = i - start;
      for (const Keyword& k : KEYWORDS)
        if (std::strlen(k.text) == n && std::memcmp(k.text, s, n) == 0) return {k.tok, s, n};
      return {T_WORD, s, n};
    }
    P.pos = start + 1;
    switch (c) {
      case '>':
        if (P.pos < P.len && P.block[P.pos] == '>') {
          ++P.pos;
          return {T_APPEND, s, 2};
        }
        return {T_GT, s, 1};
      case '<': return {T_LT, s, 1};
      case '|': return {T_PIPE, s, 1};
      case '&': return {T_AMP, s, 1};
      case ';': return {T_SEMI, s, 1};
      case '(': return {T_LPAREN, s, 1};
      case ')': return {T_RPAREN, s, 1};
      case '\n': ++P.line; return {T_LF, s, 1};
      default: return {T_BAD, s, 1};
    }
  }
}

// ---- tree building ----

qovsh_parse_node* new_node(int32_t type) {
  if (P.node_count >= SHPARSE_MAX_NODES) {
    P.node_overflow = true;
    return nullptr;
  }
  auto* n = static_cast<qovsh_parse_node*>(qovsh_alloc(sizeof(qovsh_parse_node)));
  if (!n) {
    P.no_memory = true;
    return nullptr;
  }
  std::memset(n, 0, sizeof *n);
  n->type = type;
  if (type == SHNODE_CMD)
    for (int i = 0; i < SHPARSE_WORDS; ++i) n->argv[i] = n->args[i];
  P.nodes[P.node_count++] = n;
  ++shparse_stats.mallocs;
  return n;
}

void release_node(qovsh_parse_node* n) {
  std::memset(n, 0, sizeof *n);
  qovsh_free(n);
  ++shparse_stats.frees;
}

// Copies a word (at most 63 characters) and removes its quotes: a text that begins with a
// quote keeps what stands up to the next quote.
void copy_word(char* dst, const char* text, size_t n) {
  char tmp[SHPARSE_WORD_LEN];
  if (n > SHPARSE_WORD_LEN - 1) n = SHPARSE_WORD_LEN - 1;
  std::memcpy(tmp, text, n);
  tmp[n] = 0;
  if (tmp[0] == '\'') {
    size_t i = 1;
    while (tmp[i] && tmp[i] != '\'') ++i;
    std::memcpy(dst, tmp + 1, i - 1);
    dst[i - 1] = 0;
  } else {
    std::memcpy(dst, tmp, n + 1);
  }
}

void add_word(qovsh_parse_node* cmd, const Token& t) {
  if (cmd->argc >= SHPARSE_MAX_ARGC) return;  // further words are dropped
  copy_word(cmd->args[cmd->argc], t.text, t.n);
  ++cmd->argc;
}

void set_redir(qovsh_parse_node* n, Tok kind, const Token& t) {
  char* field = kind == T_LT ? n->redir_in : kind == T_GT ? n->redir_out : n->redir_append;
  if (field[0]) return;  // a later redirection of the same kind is ignored
  copy_word(field, t.text, t.n);
}

// A new element in frame f: the start of a pipeline or the next element after "|".
void add_element(Frame& f, qovsh_parse_node* e) {
  if (!f.pipe_first) {
    f.pipe_first = f.pipe_last = e;
    if (!f.first) f.first = e;
    else f.last->next = e;
    f.last = e;
  } else {
    f.pipe_last->pipe_next = e;
    f.pipe_last = e;
  }
  f.cur = e;
}

bool allows_leading_lf(FrameKind k) { return k != F_GROUP; }

// The keyword that closes a list frame's job list, and what follows.
bool closes(FrameKind k, Tok t) {
  switch (k) {
    case F_IF_COND: return t == T_THEN;
    case F_IF_THEN: return t == T_ELSE || t == T_FI;
    case F_IF_ELSE: return t == T_FI;
    case F_WHILE_COND:
    case F_UNTIL_COND: return t == T_DO;
    case F_WHILE_BODY:
    case F_UNTIL_BODY: return t == T_DONE;
    default: return false;
  }
}

struct Stack {
  Frame local[SHPARSE_STACK_INIT];
  Frame* frames = local;
  int cap = SHPARSE_STACK_INIT;
  int depth = 0;
  ~Stack() {
    if (frames != local) qovsh_free(frames);
  }
  // False when the stack cannot grow (past its limit or without memory).
  bool push(const Frame& f) {
    if (depth == cap) {
      if (cap >= SHPARSE_STACK_MAX) return false;
      int ncap = cap * 2 > SHPARSE_STACK_MAX ? SHPARSE_STACK_MAX : cap * 2;
      void* blk = qovsh_alloc(ncap * sizeof(Frame));
      if (!blk) return false;
      std::memcpy(blk, frames, depth * sizeof(Frame));
      if (frames != local) qovsh_free(frames);
      frames = static_cast<Frame*>(blk);
      cap = ncap;
    }
    frames[depth++] = f;
    return true;
  }
  Frame& top() { return frames[depth - 1]; }
};

enum class Step { More, Accept, Error, Overflow, Fail };

Frame list_frame(FrameKind k, qovsh_parse_node* owner) {
  Frame f{};
  f.kind = k;
  f.owner = owner;
  f.state = k == F_GROUP ? S_ELEMENT : S_LIST_START;
  return f;
}

// Starts an element at token t in the top frame; Error when t cannot start one.
Step start_element(Stack& st, const Token& t) {
  Frame& f = st.top();
  qovsh_parse_node* n;
  switch (t.tok) {
    case T_WORD:
      if (!(n = new_node(SHNODE_CMD))) return Step::Fail;
      add_word(n, t);
      add_element(f, n);
      f.state = S_WORDS;
      return Step::More;
    case T_LPAREN:
      if (!(n = new_node(SHNODE_CMD))) return Step::Fail;
      add_element(f, n);
      f.state = S_REDIRS;  // what follows the ")"
      return st.push(list_frame(F_GROUP, n)) ? Step::More : Step::Overflow;
    case T_IF:
    case T_WHILE:
    case T_UNTIL: {
      const int32_t type = t.tok == T_IF ? SHNODE_IF : t.tok == T_WHILE ? SHNODE_WHILE : SHNODE_UNTIL;
      if (!(n = new_node(type))) return Step::Fail;
      add_element(f, n);
      f.state = S_AFTER_ELEMENT;  // what follows the "fi" or "done"
      const FrameKind k = t.tok == T_IF ? F_IF_COND : t.tok == T_WHILE ? F_WHILE_COND : F_UNTIL_COND;
      return st.push(list_frame(k, n)) ? Step::More : Step::Overflow;
    }
    default: return Step::Error;
  }
}

// The end of a pipeline's element sequence at a token that may end it: "|", "&", a
// terminator, or ")" in a group.
Step end_of_element(Stack& st, const Token& t) {
  Frame& f = st.top();
  switch (t.tok) {
    case T_PIPE: f.state = S_ELEMENT; return Step::More;
    case T_AMP:
      f.pipe_first->background = 1;
      f.state = S_AFTER_AMP;
      return Step::More;
    case T_SEMI: f.pipe_first = nullptr; f.state = S_AFTER_SEMI; return Step::More;
    case T_LF: f.pipe_first = nullptr; f.state = S_AFTER_LF; return Step::More;
    case T_RPAREN:
      if (f.kind != F_GROUP) return Step::Error;
      f.owner->group = f.first;
      --st.depth;
      st.top().cur = st.top().pipe_last;
      return Step::More;  // the parent frame waits in S_REDIRS
    default: return Step::Error;
  }
}

// A token after a terminator: the next pipeline, or the end of the job list.
Step after_terminator(Stack& st, const Token& t) {
  Frame& f = st.top();
  if (f.kind == F_TOP && t.tok == T_EOF) return Step::Accept;
  if (closes(f.kind, t.tok)) {
    qovsh_parse_node* o = f.owner;
    switch (f.kind) {
      case F_IF_COND: o->kids.cond = f.first; f = list_frame(F_IF_THEN, o); return Step::More;
      case F_WHILE_COND:
      case F_UNTIL_COND:
        o->kids.cond = f.first;
        f = list_frame(f.kind == F_WHILE_COND ? F_WHILE_BODY : F_UNTIL_BODY, o);
        return Step::More;
      case F_IF_THEN:
        o->kids.then_part = f.first;
        if (t.tok == T_ELSE) {
          f = list_frame(F_IF_ELSE, o);
          return Step::More;
        }
        break;
      case F_IF_ELSE: o->kids.else_part = f.first; break;
      default: o->kids.then_part = f.first; break;  // a loop's body
    }
    --st.depth;
    st.top().cur = st.top().pipe_last;
    return Step::More;
  }
  return start_element(st, t);
}

Step feed(Stack& st, const Token& t) {
  Frame& f = st.top();
  switch (f.state) {
    case S_LIST_START:
      if (t.tok == T_LF && allows_leading_lf(f.kind)) return Step::More;
      return start_element(st, t);
    case S_ELEMENT: return start_element(st, t);
    case S_WORDS:
      if (t.tok == T_WORD) {
        add_word(f.cur, t);
        return Step::More;
      }
      [[fallthrough]];
    case S_REDIRS:
      if (t.tok == T_LT || t.tok == T_GT || t.tok == T_APPEND) {
        f.redir = t.tok;
        f.state = S_REDIR_NAME;
        return Step::More;
      }
      return end_of_element(st, t);
    case S_REDIR_NAME:
      if (t.tok != T_WORD) return Step::Error;
      set_redir(f.cur, f.redir, t);
      f.state = S_REDIRS;
      return Step::More;
    case S_AFTER_ELEMENT: return end_of_element(st, t);
    case S_AFTER_AMP:
      if (t.tok == T_SEMI || t.tok == T_LF || t.tok == T_RPAREN) return end_of_element(st, t);
      return Step::Error;
    case S_AFTER_LF:
      if (t.tok == T_LF) return Step::More;  // one terminator of several line feeds
      if (t.tok == T_SEMI) return Step::Error;
      [[fallthrough]];
    case S_AFTER_SEMI:
      if (f.kind == F_GROUP) return start_element(st, t);
      return after_terminator(st, t);
  }
  return Step::Error;
}

qovsh_parse_node* parse_block() {
  P.line = 1;
  P.pos = 0;
  P.node_count = 0;
  P.node_overflow = P.no_memory = false;
  shparse_stats.syntax_errors = 0;
  Stack st;
  st.push(list_frame(F_TOP, nullptr));
  Step s;
  Token t;
  do {
    t = next_token();
    s = feed(st, t);
  } while (s == Step::More);
  if (s == Step::Accept) {
    std::strcpy(P.status, "ok");
    qovsh_parse_node* root = st.frames[0].first;
    P.node_count = 0;
    return root;
  }
  if (s == Step::Error) {
    ++shparse_stats.syntax_errors;
    set_status("syntax error", t.text, t.n);
  } else if (s == Step::Overflow) {
    set_status("parser stack overflow", t.text, t.n);
  } else if (P.node_overflow) {
    set_status("too many commands", t.text, t.n);
  } else {
    set_status("out of memory", t.text, t.n);
  }
  // Every node made is freed on its own: children are not followed.
  for (int i = 0; i < P.node_count; ++i) release_node(P.nodes[i]);
  P.node_count = 0;
  return nullptr;
}

// Takes a fresh input block of n bytes (the previous one is given back).
char* take_block(size_t n) {
  qovsh_free(P.block);
  P.block = nullptr;
  P.len = 0;
  void* blk = qovsh_alloc(n + 1);
  if (!blk) return nullptr;
  P.block = static_cast<char*>(blk);
  P.block[n] = 0;
  P.len = n;
  return P.block;
}

}  // namespace

qovsh_parse_node* shparse_text(const char* text, size_t length) {
  ParseLock lock;
  if (!text || !take_block(length)) {
    std::strcpy(P.status, "cannot load text!");
    return nullptr;
  }
  std::memcpy(P.block, text, length);
  return parse_block();
}

qovsh_parse_node* shparse_file(const char* name) {
  ParseLock lock;
  auto fail = [&]() -> qovsh_parse_node* {
    std::snprintf(P.status, sizeof P.status, "cannot load file '%s'!", name ? name : "");
    return nullptr;
  };
  if (!name) return fail();
  FF_STAT st{};
  if (ff_fstat(name, &st) < 0 || st.size == 0 || st.size > 0x1000000) return fail();
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) return fail();
  char* b = take_block(static_cast<size_t>(st.size));
  const bool read_ok = b && ff_fread(b, 1, static_cast<uint32_t>(st.size), f) == st.size;
  ff_fclose(f);
  if (!read_ok) return fail();
  return parse_block();
}

qovsh_parse_node* shparse_romfs_file(const char* name) {
  ParseLock lock;
  std::snprintf(P.status, sizeof P.status, "cannot load file '%s'!", name ? name : "");
  return nullptr;
}

const char* shparse_status() { return P.status; }

int shparse_free(qovsh_parse_node* root) {
  if (!root) return -1;
  root->free_link = nullptr;
  qovsh_parse_node* work = root;
  while (work) {
    qovsh_parse_node* n = work;
    work = n->free_link;
    // A compound on the left of "|" keeps the rest of its pipeline too.
    qovsh_parse_node* kids[5] = {n->next, n->pipe_next, nullptr, nullptr, nullptr};
    if (n->type == SHNODE_CMD) {
      kids[2] = n->group;
    } else {
      kids[2] = n->kids.cond;
      kids[3] = n->kids.then_part;
      kids[4] = n->kids.else_part;
    }
    for (qovsh_parse_node* k : kids)
      if (k) {
        k->free_link = work;
        work = k;
      }
    release_node(n);
  }
  return 0;
}

void shparse_reset() {
  P.line = 1;
  P.pos = P.len;
}
