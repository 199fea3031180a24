/*
 * Lists the matches of a pattern in the job's working directory, one line each, and on request
 * those in the folders below. The command enters the directory, settles the pattern and calls list
 * for one level or list_tree for many. list_tree uses list for its own level and then calls itself
 * for each folder. The visitors return 0 throughout, so each walk runs to its last match.
 */
#include <cstring>

#include "cmds.h"
#include "fcmd.h"

namespace {
constexpr const char* MONTHS[13] = {"Nul", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The deepest recursive listing: each level holds a search record on the job's stack.
constexpr int MAX_DEPTH = 16;

void list_line(qovsh_env* env, const FF_DTA& d) {
  const uint8_t a = fcmd_attr(d);
  // FAT date: the low 5 bits are the day, the next 4 the month, the top 7 the years since 1980.
  // 0x5A21 gives day 1, month 1 and 45 years, printed as Jan 1 2025.
  int month = (d.wdate >> 5) & 0x0f;
  // Four bits can hold 13 to 15, which would index past MONTHS; 13 is shown as Jan. Month 0 has
  // its own entry.
  if (month > 12) month -= 12;
  qovsh_printf(env, "%c%c%c%c%c %s %2d %4d %.2d:%.2d:%.2d %12lld ", a & 0x10 ? 'd' : 'f',
               a & 0x01 ? 'r' : '-', a & 0x20 ? 'a' : '-', a & 0x04 ? 's' : '-',
               a & 0x02 ? 'h' : '-', MONTHS[month], d.wdate & 0x1f, 1980 + (d.wdate >> 9),
               d.wtime >> 11, (d.wtime >> 5) & 0x3f, (d.wtime & 0x1f) * 2,
               static_cast<long long>(d.size));
  const char* name = d.long_name[0] ? d.long_name : d.name;
  if (a & 0x10) qovsh_write(env, "[", 1);
  qovsh_write(env, name, static_cast<int>(std::strlen(name)));
  if (a & 0x10) qovsh_write(env, "]", 1);
  qovsh_write(env, "\n", 1);
}

void list(qovsh_env* env, const char* pattern) {
  fcmd_walk(pattern, [&](const FcmdMatch& m) {
    list_line(env, *m.dta);
    return 0;
  });
}

// fcmd_join adds no separator, so dir must already end with one; the recursion sees to that by
// adding "/" to each folder name.
int list_tree(qovsh_env* env, const char* dir, const char* pattern, int depth) {
  qovsh_printf(env, "\n%s:\n", dir);
  char p[FCMD_PATH];
  if (fcmd_join(dir, pattern, p)) list(env, p);
  // The pattern decides what is listed, not where to go, so folders are found by a second walk
  // over "*": with "*.jpg" a folder "dcim" is still entered.
  if (depth >= MAX_DEPTH || !fcmd_join(dir, "*", p)) return 0;
  fcmd_walk(p, [&](const FcmdMatch& m) {
    // Following "." or ".." would list the same folders again until the depth limit.
    if (!(fcmd_attr(*m.dta) & 0x10) || fcmd_is_dot(m.name)) return 0;
    char sub[FCMD_PATH];
    char name_sep[FCMD_PATH];
    if (std::strlen(m.name) + 2 > sizeof name_sep) return 0;
    std::strcpy(name_sep, m.name);
    std::strcat(name_sep, "/");
    // A level whose path would not fit is not entered.
    if (!fcmd_join(dir, name_sep, sub) || std::strlen(sub) + std::strlen(pattern) + 1 > FCMD_PATH)
      return 0;
    list_tree(env, sub, pattern, depth + 1);
    return 0;
  });
  return 0;
}
}  // namespace

int cmd_ls(qovsh_env* env, int argc, char** argv) {
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  const char* pattern = "*.*";
  bool recursive = false;
  if (argc >= 2) {
    // Options count only as the first word. "-R" alone keeps "*.*", and "-R *.txt" takes its
    // pattern from the second word.
    const bool r = std::strcmp(argv[1], "-R") == 0, l = std::strcmp(argv[1], "-l") == 0;
    recursive = r;
    if (argc == 2 && !r && !l) pattern = argv[1];
    if (argc >= 3) pattern = (r || l) ? argv[2] : argv[1];
  }
  if (recursive) return list_tree(env, env->cwd, pattern, 0);
  list(env, pattern);
  return 0;
}
