// The shell's parser on its own: a table of inputs and the tree (or status text) each gives,
// the counters after failed parses, and a generated-input run of random tokens, mutated lines
// and deep nesting.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ktest.h"
#include "shparse.h"
#include "sysmem.h"

namespace {

// Runs shell text through shparse_text inside a simulated kernel and turns each tree into a short
// string, so an expected parse can be written as one literal. Bodies that parse first call
// make_heap to set up a memory pool over this array. Results are copied into variables outside the
// kernel body and mostly compared once it has ended. The counters in shparse_stats run on from
// parse to parse, so a single parse is judged by the difference between two readings.
alignas(16) uint8_t heap[32u << 20];

// ASSERT_EQ needs a void function and returns only from here, so a caller goes on even when the
// pool was not created.
void make_heap() {
  const T_CMPL pk{TA_TFIFO, sizeof heap, heap};
  ASSERT_EQ(cre_mpl(HEAP_MPLID, &pk), E_OK);
}

// Declared ahead because dump and dump_list call each other: a group or a compound command holds
// lists, and a list holds nodes.
std::string dump(const qovsh_parse_node* n);

// Follows two links: next joins the commands of a sequence, pipe_next the stages of one pipeline.
// A null list gives an empty string.
std::string dump_list(const qovsh_parse_node* n) {
  std::string s;
  for (; n; n = n->next) {
    if (!s.empty()) s += "; ";
    // Starts at n itself, so the head of the pipeline is printed as its first stage, without a bar
    // before it.
    for (const qovsh_parse_node* e = n; e; e = e->pipe_next) {
      if (e != n) s += " | ";
      s += dump(e);
    }
  }
  return s;
}

std::string dump(const qovsh_parse_node* n) {
  std::string s;
  switch (n->type) {
    case SHNODE_CMD:
      // A node with a group is a parenthesised list, and its argv is not looked at.
      if (n->group) {
        s = "(" + dump_list(n->group) + ")";
      } else {
        s = "[";
        // The comma shows where words end: 'a b' c after echo gives [echo,a b,c], and an empty
        // quoted word gives [echo,].
        for (int i = 0; i < n->argc; ++i) s += (i ? "," : "") + std::string(n->argv[i]);
        s += "]";
      }
      // An empty name means no redirection. The three print in this fixed order, not in that of
      // the input: "ls > a >> b < c" gives "[ls] <c >a >>b".
      if (n->redir_in[0]) s += " <" + std::string(n->redir_in);
      if (n->redir_out[0]) s += " >" + std::string(n->redir_out);
      if (n->redir_append[0]) s += " >>" + std::string(n->redir_append);
      break;
    case SHNODE_IF:
      s = "if{" + dump_list(n->kids.cond) + "}then{" + dump_list(n->kids.then_part) + "}";
      if (n->kids.else_part) s += "else{" + dump_list(n->kids.else_part) + "}";
      break;
    // Takes every type but a command and an if; whatever is not SHNODE_WHILE prints as until.
    default:
      s = std::string(n->type == SHNODE_WHILE ? "while{" : "until{") + dump_list(n->kids.cond) +
          "}do{" + dump_list(n->kids.then_part) + "}";
  }
  // The mark stands on the node that carries the flag. For "a | b | c &" that is the first stage,
  // hence "[a]& | [b] | [c]".
  if (n->background) s += "&";
  return s;
}

struct Case {
  std::string input;
  std::string expected;  // the tree's dump, or the status text of a failure
};

// One parse: the dump or the status text; checks that a failure frees what it made.
std::string parse(const std::string& text) {
  // The counters are unsigned, so the differences taken below stay right even if a counter wraps.
  const uint32_t m0 = shparse_stats.mallocs, f0 = shparse_stats.frees;
  qovsh_parse_node* root = shparse_text(text.data(), text.size());
  if (!root) {
    // A failed parse hands back no tree, so everything it allocated must already be freed here.
    EXPECT_EQ(shparse_stats.mallocs - m0, shparse_stats.frees - f0) << "after '" << text << "'";
    return shparse_status();
  }
  EXPECT_STREQ(shparse_status(), "ok");
  // The dump reads the nodes and their words, so it has to come before the free.
  std::string d = dump_list(root);
  shparse_free(root);
  EXPECT_EQ(shparse_stats.mallocs - m0, shparse_stats.frees - f0) << "after '" << text << "'";
  return d;
}

// n counts echo itself: many_words(3) is "echo w1 w2" and a newline.
std::string many_words(int n) {
  std::string s = "echo";
  for (int i = 1; i < n; ++i) s += " w" + std::to_string(i);
  return s + "\n";
}

// The dump expected for n words. The table pairs 16 words of input with echo_words(15), which pins
// that the sixteenth is dropped without an error.
std::string echo_words(int n) {
  std::string s = "[echo";
  for (int i = 1; i < n; ++i) s += ",w" + std::to_string(i);
  return s + "]";
}

// Must stay above CASES, whose initialiser reads it; objects of one source file are initialised in
// order of definition.
const std::string LONG70(70, 'x');

const std::vector<Case> CASES = {
    {"ls\n", "[ls]"},
    {"ls", "line 1: syntax error ''"},
    {"ls; pwd\n", "[ls]; [pwd]"},
    {"ls;\n", "line 2: syntax error '\n'"},
    {"ls ;pwd;\n", "line 2: syntax error '\n'"},
    {"a | b | c &\n", "[a]& | [b] | [c]"},
    {"(ls; pwd) > out\n", "([ls]; [pwd]) >out"},
    {"if a\nthen b\nelse c\nfi\n", "if{[a]}then{[b]}else{[c]}"},
    {"if a; then b; fi\n", "if{[a]}then{[b]}"},
    {"while a; do b; c; done; d\n", "while{[a]}do{[b]; [c]}; [d]"},
    {"until a\ndo\nb\ndone\n", "until{[a]}do{[b]}"},
    {"if a; then if b; then c; fi; fi\n", "if{[a]}then{if{[b]}then{[c]}}"},
    {"ls > a > b\n", "[ls] >a"},
    {"ls > a >> b < c\n", "[ls] <c >a >>b"},
    {"echo if\n", "line 1: syntax error 'if'"},
    {"echo 'if'\n", "[echo,if]"},
    {"echo 'a b' c\n", "[echo,a b,c]"},
    {"echo ''\n", "[echo,]"},
    {"echo 'a''b'\n", "[echo,a]"},
    {"echo " + LONG70 + "\n", "[echo," + LONG70.substr(0, 63) + "]"},
    {many_words(16), echo_words(15)},
    {many_words(15), echo_words(15)},
    {"echo \"x\"\n", "line 1: syntax error '\"'"},
    {"ls\r\n", "line 1: syntax error '\r'"},
    {"# only a comment\n", "line 2: syntax error ''"},
    {"\n\n", "line 3: syntax error ''"},
    {"", "line 1: syntax error ''"},
    {"ls # note\n", "[ls]"},
    {"a#b c\n", "[a#b,c]"},
    {"echo done2 iff\n", "[echo,done2,iff]"},
    {"a && b\n", "line 1: syntax error '&'"},
    {"a || b\n", "line 1: syntax error '|'"},
    {"a & b &\n", "line 1: syntax error 'b'"},
    {"a &; b &\n", "[a]&; [b]&"},
    {"a > f b\n", "line 1: syntax error 'b'"},
    {"a >\n", "line 2: syntax error '\n'"},
    {"if a; then b; fi > x\n", "line 1: syntax error '>'"},
    {"if a; then b; fi | c\n", "if{[a]}then{[b]} | [c]"},
    {"(ls;)\n", "line 1: syntax error ')'"},
    {"(\nls)\n", "line 2: syntax error '\n'"},
    {"(ls &) &\n", "([ls]&)&"},
    {"(a\nb) < in\n", "([a]; [b]) <in"},
    {"ls\n\n\npwd\n", "[ls]; [pwd]"},
    {"\n\nls\n", "[ls]"},
    {";\n", "line 1: syntax error ';'"},
    {"ls\n;\n", "line 2: syntax error ';'"},
    {"if a; then b; fi;\n", "line 2: syntax error '\n'"},
    {"if a then b; fi\n", "line 1: syntax error 'then'"},
    {"while a; do b; fi\n", "line 1: syntax error 'fi'"},
    {"echo 'abc\nls\n", "[echo]; [ls]"},
    {"echo 'abc", "line 1: syntax error '''"},
    {"echo {x}\n", "line 1: syntax error '{'"},
    {"echo \x80\n", "line 1: syntax error '\x80'"},
    {"cd a:\\dir\\x.ash\n", "[cd,a:\\dir\\x.ash]"},
    // Nesting runs into the node register long before the parser's stack limit.
    {std::string(10001, '(') + "ls" + std::string(10001, ')') + "\n",
     "line 1: too many commands '('"},
};

TEST(Parser, TableOfInputs) {
  std::vector<std::string> got;
  ktest::run([&] {
    make_heap();
    // All cases share one kernel and one pool, so a failed parse must leave the parser fit for the
    // next input.
    for (const Case& c : CASES) got.push_back(parse(c.input));
  });
  // Stops here if the run ended early, since the loop below indexes got by the size of CASES.
  ASSERT_EQ(got.size(), CASES.size());
  for (size_t i = 0; i < CASES.size(); ++i)
    EXPECT_EQ(got[i], CASES[i].expected) << "input: '" << CASES[i].input.substr(0, 80) << "'";
}

TEST(Parser, UnterminatedStringLeavesItsMessageUntilTheNextParse) {
  std::string status;
  std::string tree;
  ktest::run([&] {
    make_heap();
    // A script whose second line has an open quote: the rest of that line is dropped.
    const std::string text = "ls\necho 'oops\npwd\n";
    qovsh_parse_node* root = shparse_text(text.data(), text.size());
    tree = root ? dump_list(root) : "";
    status = shparse_status();
    shparse_free(root);
  });
  EXPECT_EQ(tree, "[ls]; [echo]; [pwd]");
  EXPECT_EQ(status, "ok");
}

TEST(Parser, NodesPastTheRegisterFailTheParse) {
  std::string status1, status2;
  uint32_t made = 0, freed = 0;
  ktest::run([&] {
    make_heap();
    std::string text;
    for (int i = 0; i < 1024; ++i) text += "true\n";
    qovsh_parse_node* root = shparse_text(text.data(), text.size());
    status1 = root ? "ok" : shparse_status();
    // The first tree must go before the second parse, or its 1024 nodes would still fill the
    // register.
    shparse_free(root);
    text += "true\n";
    // Read after that free, so made and freed cover the failing parse alone.
    const uint32_t m0 = shparse_stats.mallocs, f0 = shparse_stats.frees;
    root = shparse_text(text.data(), text.size());
    status2 = root ? "ok" : shparse_status();
    made = shparse_stats.mallocs - m0;
    freed = shparse_stats.frees - f0;
  });
  EXPECT_EQ(status1, "ok");
  EXPECT_EQ(status2, "line 1025: too many commands 'true'");
  EXPECT_EQ(made, 1024u);
  EXPECT_EQ(freed, 1024u);
}

TEST(Parser, FreeingANullTreeFails) {
  int rc = 0;
  ktest::run([&] { rc = shparse_free(nullptr); });
  EXPECT_EQ(rc, -1);
}

// Random tokens, mutations of valid lines and deep nesting: every parse either gives a tree or
// a status text, and the nodes made are all freed.
TEST(Parser, GeneratedInputs) {
  uint32_t mallocs = 0, frees = 0;
  int trees = 0, failures = 0;
  ktest::run([&] {
    make_heap();
    // A fixed seed and plain remainders give the same inputs on every run, so a failure can be
    // repeated.
    std::mt19937 rng(18);
    const std::vector<std::string> tokens = {
        "echo", "a", "'q w'", "''", "|", "&", ";", "\n", "(", ")", "<", ">", ">>", "f",
        "if", "then", "else", "fi", "while", "until", "do", "done", "#c", "'open", "\r", "\"",
        "x\\y", " ", "\t"};
    const std::vector<std::string> valid = {
        "echo a > f; (b | c) >> g &\n", "if a; then b; else c; fi\n",
        "while true; do sleep 1; done\n", "until a\ndo\n(b; c) < i\ndone\n"};
    auto check = [&](const std::string& text) {
      qovsh_parse_node* root = shparse_text(text.data(), text.size());
      if (root) {
        ++trees;
        shparse_free(root);
      } else {
        ++failures;
      }
    };
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      const int n = 1 + static_cast<int>(rng() % 40);
      // The space after each token keeps neighbours such as "a" and "f" from joining into one
      // word.
      for (int k = 0; k < n; ++k) text += tokens[rng() % tokens.size()] + " ";
      if (rng() % 2) text += "\n";
      check(text);
    }
    for (int i = 0; i < 3000; ++i) {
      std::string text = valid[rng() % valid.size()];
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        // At most three characters are erased from a much longer line, so the size is never zero
        // here.
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text.erase(at, 1); break;
          // The literal has 11 characters; index 11 picks its terminating null byte, so that gets
          // inserted as well.
          case 1: text.insert(at, 1, "|&;()<>'\n #"[rng() % 12]); break;
          default: text[at] = static_cast<char>(rng() % 256); break;
        }
      }
      check(text);
    }
    for (int depth : {100, 5000, 9990, 10000, 12000, 30000}) {
      std::string open, close;
      for (int k = 0; k < depth; ++k) {
        // Levels cycle through a group, an if and a while, by the remainder of k.
        open += k % 3 == 0 ? "(" : k % 3 == 1 ? "if true; then " : "while a; do ";
      }
      // Closes from the innermost level outwards with the same remainders. Depth 2 gives "(if
      // true; then echo x; fi)".
      for (int k = depth - 1; k >= 0; --k) close += k % 3 == 0 ? ")" : k % 3 == 1 ? "; fi" : "; done";
      check(open + "echo x" + close + "\n");
      check(std::string(static_cast<size_t>(depth), '(') + "x" +
            std::string(static_cast<size_t>(depth), ')') + "\n");
    }
    mallocs = shparse_stats.mallocs;
    frees = shparse_stats.frees;
  }, 600 * sim::NS_PER_S);
  EXPECT_EQ(mallocs, frees);
  // These floors keep the run from passing with inputs that nearly all fail or nearly all parse.
  EXPECT_GT(trees, 100);
  EXPECT_GT(failures, 1000);
}

}  // namespace
