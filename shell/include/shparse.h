// The shell's parser: a scanner and a table-free LALR(1)-equivalent pushdown parser over the
// shell language (words, quoted words, comments, pipes, redirections, "&", lists, groups and
// if/while/until), building a tree of parse nodes. One parse runs at a time.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int SHPARSE_WORDS = 16;      // word fields of a node
inline constexpr int SHPARSE_MAX_ARGC = 15;   // words a command keeps
inline constexpr int SHPARSE_WORD_LEN = 64;   // bytes of a word field (63 characters kept)
inline constexpr int SHPARSE_MAX_NODES = 1024;
inline constexpr int SHPARSE_STACK_INIT = 200;
inline constexpr int SHPARSE_STACK_MAX = 10000;

enum : int32_t { SHNODE_CMD = 0, SHNODE_IF = 1, SHNODE_WHILE = 2, SHNODE_UNTIL = 3 };

struct qovsh_parse_node;

// The three children of a compound node; they live in the first words of the word area.
struct qovsh_parse_kids {
  qovsh_parse_node* cond;
  qovsh_parse_node* then_part;  // the body of while and until
  qovsh_parse_node* else_part;
};

struct qovsh_parse_node {
  int32_t type;
  union {
    char args[SHPARSE_WORDS][SHPARSE_WORD_LEN];
    qovsh_parse_kids kids;
  };
  int32_t argc;
  char* argv[SHPARSE_WORDS];
  int32_t background;
  char redir_in[SHPARSE_WORD_LEN];
  char redir_out[SHPARSE_WORD_LEN];
  char redir_append[SHPARSE_WORD_LEN];
  qovsh_parse_node* group;
  qovsh_parse_node* pipe_next;
  qovsh_parse_node* next;
  // Work link of the release walk, so that freeing never recurses.
  qovsh_parse_node* free_link;
};

struct shparse_stats_t {
  uint32_t mallocs;        // "cmd mallocs"
  uint32_t frees;          // "cmd frees"
  uint32_t syntax_errors;  // of the last parse
};
extern shparse_stats_t shparse_stats;

qovsh_parse_node* shparse_text(const char* text, size_t length);
qovsh_parse_node* shparse_file(const char* name);
// The ROM file system is not in this build: finds nothing.
qovsh_parse_node* shparse_romfs_file(const char* name);
const char* shparse_status();
int shparse_free(qovsh_parse_node* root);
void shparse_reset();
