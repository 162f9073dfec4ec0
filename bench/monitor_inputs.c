/* Writes the hardest monitor files this tool can be given into DIR, one file
 * per case, for the monitor benchmark and the fuzz corpus: nesting up to and
 * past the depth limit, long scalars, many aliases and anchors, files exactly
 * at the size limit and one byte past it. Usage: monitor_inputs DIR */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kLimit = 64 * 1024, kDepth = 16 };

static char text[2 * kLimit];
static size_t used;

static void reset(void) { used = 0; }
static void add(const char *piece) {
  size_t n = strlen(piece);
  if (used + n > sizeof text) exit(1);
  memcpy(text + used, piece, n);
  used += n;
}
static void repeat(const char *piece, int times) {
  for (int i = 0; i < times; ++i) add(piece);
}
/* Repeats `piece` while the text stays within `size` - `reserve` bytes. */
static void fill(const char *piece, size_t size, size_t reserve) {
  size_t n = strlen(piece);
  while (used + n + reserve <= size) add(piece);
}
/* Pads with `c` up to exactly `size` bytes, keeping `tail` at the end. */
static void padTo(char c, size_t size, const char *tail) {
  size_t n = strlen(tail);
  while (used + n < size) text[used++] = c;
  add(tail);
}

static const char *dir;
static void save(const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE *f = fopen(path, "wb");
  if (!f || fwrite(text, 1, used, f) != used || fclose(f) != 0) {
    perror(path);
    exit(1);
  }
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  dir = argv[1];
  char piece[64];

  /* One input a line: each line builds one file from start to save. */
  /* clang-format off */
  reset(); add("name: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n"); save("ordinary");

  /* Flow brackets, libyaml's quadratic case. */
  reset(); add("status: 1\nx: "); repeat("[", kDepth - 1); repeat("]", kDepth - 1); add("\n"); save("flow_depth_at_limit");
  reset(); add("status: 1\nx: "); repeat("[", kDepth); repeat("]", kDepth); add("\n"); save("flow_depth_past_limit");
  reset(); repeat("[", kLimit); save("flow_brackets_64k");
  reset(); fill("{a: [", kLimit, 0); padTo(' ', kLimit, ""); save("flow_mixed_64k");
  reset(); fill("[\n", kLimit, 0); save("flow_brackets_lines_64k");
  reset(); add("status: 1\nx: "); repeat("[", kDepth - 1); fill("a, ", kLimit, kDepth); repeat("]", kDepth - 1);
  padTo('\n', kLimit, ""); save("flow_wide_at_depth_limit");

  /* Block nesting by indentation. */
  reset();
  for (int i = 1; i < kDepth; ++i) { snprintf(piece, sizeof piece, "%*sk:\n", 2 * (i - 1), ""); add(piece); }
  snprintf(piece, sizeof piece, "%*sstatus: 1\n", 2 * (kDepth - 1), ""); add(piece); save("block_depth_at_limit");
  reset();
  for (int i = 1; i < kDepth + 1; ++i) { snprintf(piece, sizeof piece, "%*sk:\n", 2 * (i - 1), ""); add(piece); }
  snprintf(piece, sizeof piece, "%*sstatus: 1\n", 2 * kDepth, ""); add(piece); save("block_depth_past_limit");
  reset(); fill("- ", kLimit, 1); add("x"); save("block_dashes_64k");
  reset(); fill("? ", kLimit, 1); add("x"); save("explicit_keys_64k");

  /* Long scalars, each file exactly at the size limit. */
  reset(); add("status: 1\nname: "); padTo('x', kLimit, "\n"); save("long_plain_scalar_64k");
  reset(); add("status: 1\nname: \""); fill("\\u00e9\\t", kLimit, 2); padTo('y', kLimit, "\"\n"); save("long_quoted_scalar_64k");
  reset(); add("status: 1\nname: |\n"); fill("  xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", kLimit, 0);
  padTo('\n', kLimit, ""); save("long_block_scalar_64k");
  reset(); add("? "); padTo('k', kLimit - 12, "\n: v\nstatus: 1\n"); save("long_key_64k");
  reset(); add("status: 1\n#"); padTo('c', kLimit, "\n"); save("comment_64k");
  reset(); add("status: 1\n#"); padTo('c', kLimit + 1, "\n"); save("one_byte_past_size_limit");

  /* Aliases and anchors: never expanded, each one looked up once. */
  reset(); add("a: &a "); repeat("x", 20000); add("\nl: ["); fill("*a, ", kLimit, 32); add("*a]\nname: *a\nstatus: 1\n");
  padTo('\n', kLimit, ""); save("many_aliases_of_a_long_scalar_64k");
  reset(); add("a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n");
  for (int i = 1; i <= 9; ++i) {
    snprintf(piece, sizeof piece, "a%d: &a%d [", i, i); add(piece);
    for (int j = 0; j < 10; ++j) { snprintf(piece, sizeof piece, j ? ", *a%d" : "*a%d", i - 1); add(piece); }
    add("]\n");
  }
  add("status: 1\n"); save("alias_bomb");
  reset(); add("status: 1\nl: [");
  for (int i = 0; used + 24 < kLimit; ++i) { snprintf(piece, sizeof piece, "&a%d x, *a%d, ", i, i); add(piece); }
  add("x]\n"); padTo('\n', kLimit, ""); save("many_anchors_64k");

  /* Many keys and documents. */
  reset();
  for (int i = 0; used + 16 < kLimit; ++i) { snprintf(piece, sizeof piece, "k%d: %d\n", i, i); add(piece); }
  add("status: 1\n"); padTo('\n', kLimit, ""); save("many_keys_64k");
  reset(); fill("status: 1\n---\n", kLimit, 0); padTo('\n', kLimit, ""); save("many_documents_64k");
  reset(); add("{status: 1"); fill(", a: b", kLimit, 2); add("}\n"); padTo('\n', kLimit, ""); save("wide_flow_mapping_64k");
  /* clang-format on */
  return 0;
}
