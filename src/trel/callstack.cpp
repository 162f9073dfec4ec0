#include "trel/callstack.h"

#include <backtrace.h>
#include <link.h>

#include <array>

#include <fmt/format.h>

#include "trel/base.h"

namespace trel {

namespace {

// Frames of these functions are machinery, not the program's own steps: this
// library, the C++ library and ABI support, the unwinder and the C start-up.
constexpr std::array<std::string_view, 12> kSkipPrefixes = {
    "trel::",
    "std::",
    "__gnu_cxx::",
    "__cxxabiv1::",
    "__cxa_",
    "_Unwind",
    "boost::",
    "__libc_start",
    "__gxx_personality",
    "_start",
    "__static_initialization",
    "_GLOBAL__sub_I",
};

// Debug information names some inlined functions only by their bare name
// (templates instantiated with a lambda have no linkage name), so the name
// alone cannot tell a frame of this library or of the C++ library headers;
// where its code lies can. This file's own path, mapped like every source
// path, gives the library's directory.
constexpr std::string_view kLibraryFile = __FILE__;
constexpr std::string_view kLibraryDir = kLibraryFile.substr(0, kLibraryFile.rfind('/') + 1);
constexpr std::array<std::string_view, 2> kRuntimeHeaderDirs = {"/usr/include/c++/", "/usr/lib/gcc/"};

void ignoreError(void*, const char*, int) {}

// While a stack is symbolised, the loaded objects libbacktrace learns of are
// the program alone. Its frames are the only ones ever reported, and loading
// the debug information of every shared library (the C library's, where a
// debug package provides it, takes a quarter of a second) would make every
// failure slow to report.
bool symbolisingProgramOnly = false;

struct ProgramOnlyScope {
  ProgramOnlyScope() { symbolisingProgramOnly = true; }
  ~ProgramOnlyScope() { symbolisingProgramOnly = false; }
};

using PhdrCallback = int (*)(dl_phdr_info*, std::size_t, void*);
struct PhdrFilter {
  PhdrCallback callback;
  void* data;
};

// The program itself is the object without a name.
int programOnly(dl_phdr_info* info, std::size_t size, void* data) {
  const auto* filter = static_cast<const PhdrFilter*>(data);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  return filter->callback(info, size, filter->data);
}

// Created on first use only: it costs nothing until a failure needs a stack.
// One state for the process, as libbacktrace requires; never freed.
backtrace_state* state() {
  static backtrace_state* const shared = backtrace_create_state(nullptr, /*threaded=*/0, ignoreError, nullptr);
  return shared;
}

// One frame as the debug information describes it. Copied out of the
// callback, whose buffers do not outlive it.
struct RawFrame {
  std::string file;
  int line = 0;
  std::string function;
};

int addRawFrame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  std::string_view path = file != nullptr ? file : "??";
  // A compiler that records the compile's folder as "." (clang, see
  // CMakeLists.txt) gives "./src/x.cpp" for what GCC gives as "src/x.cpp".
  if (path.starts_with("./")) path.remove_prefix(2);
  static_cast<std::vector<RawFrame>*>(data)->push_back({std::string(path), line, function != nullptr ? function : ""});
  return 0;
}

void takeSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

bool isMangled(std::string_view name) { return name.substr(0, 2) == "_Z"; }

// The frames at one program counter, innermost (inlined) first.
std::vector<RawFrame> framesAt(backtrace_state* shared, std::uintptr_t pc) {
  std::vector<RawFrame> frames;
  backtrace_pcinfo(shared, pc, addRawFrame, ignoreError, &frames);
  if (frames.empty()) frames.emplace_back(RawFrame{"??", 0, ""});
  // The debug information names some functions without their qualifiers
  // (members of classes in anonymous namespaces) and code built without it
  // not at all; the symbol table still has the full name of the function
  // that is not inlined, the outermost one.
  RawFrame& outermost = frames.back();
  if (!isMangled(outermost.function)) {
    std::string symbol;
    backtrace_syminfo(shared, pc, takeSymbol, ignoreError, &symbol);
    if (outermost.function.empty() || isMangled(symbol)) outermost.function = symbol;
  }
  return frames;
}

int addPc(void* data, std::uintptr_t pc) {
  static_cast<CallStack*>(data)->pcs.push_back(pc);
  return 0;
}

}  // namespace

__attribute__((noinline)) CallStack captureCallStack() {
  CallStack stack;
  backtrace_state* shared = state();
  // Skip this function itself: the stack starts at its caller.
  if (shared != nullptr) backtrace_simple(shared, 1, addPc, ignoreError, &stack);
  return stack;
}

std::vector<std::string> frameTexts(const CallStack& stack, bool full) {
  const ProgramOnlyScope programOnlyScope;
  std::vector<std::string> texts;
  backtrace_state* shared = state();
  if (shared == nullptr) return texts;
  for (const std::uintptr_t pc : stack.pcs) {
    for (const RawFrame& frame : framesAt(shared, pc)) {
      if (frame.function.empty()) continue;
      const std::string demangled = demangle(frame.function.c_str());
      const std::string_view name = withoutReturnType(demangled);
      if (isSkippedFrame(name) || isSkippedSource(frame.file)) continue;
      texts.push_back(fmt::format("({}:{}) {}", frame.file, frame.line, name));
      if (!full) return texts;
    }
  }
  return texts;
}

std::string_view withoutReturnType(std::string_view demangled) {
  // The name starts after the last blank outside brackets that comes before
  // the parameter list; blanks inside template arguments, lambda names or
  // "decltype (...)" do not count, nor do those after an operator keyword.
  int depth = 0;
  std::size_t nameStart = 0;
  bool inOperator = false;
  for (std::size_t i = 0; i < demangled.size(); ++i) {
    const std::string_view rest = demangled.substr(i);
    if (depth == 0 && rest.starts_with("(anonymous namespace)")) {
      i += std::string_view("(anonymous namespace)").size() - 1;
      continue;
    }
    if (rest.starts_with("operator") && (i == 0 || demangled[i - 1] == ':' || demangled[i - 1] == ' ')) {
      inOperator = true;
      i += std::string_view("operator").size() - 1;
      // The operator's own symbol: "()", "<<", "->*" and the like.
      if (demangled.substr(i + 1).starts_with("()")) {
        i += 2;
      } else {
        while (i + 1 < demangled.size() &&
               std::string_view("<>=!+-*/%^&|~,[]").find(demangled[i + 1]) != std::string_view::npos) {
          ++i;
        }
      }
      continue;
    }
    const char c = demangled[i];
    const std::string_view before = demangled.substr(0, i);
    if (c == '(' && depth == 0 && !before.ends_with("decltype") && !before.ends_with("decltype ")) {
      return demangled.substr(nameStart);
    }
    switch (c) {
      case '<':
      case '(':
      case '[':
      case '{': ++depth; break;
      case '>':
      case ')':
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ' ':
        if (depth == 0 && !inOperator) nameStart = i + 1;
        break;
      default: break;
    }
  }
  return demangled.substr(nameStart);
}

bool isSkippedSource(std::string_view file) {
  if (file.starts_with(kLibraryDir)) return true;
  for (const std::string_view dir : kRuntimeHeaderDirs) {
    if (file.starts_with(dir)) return true;
  }
  return false;
}

bool isSkippedFrame(std::string_view function) {
  for (const std::string_view prefix : kSkipPrefixes) {
    if (function.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace trel

// Every reference to dl_iterate_phdr in a program that links this library is
// routed here (the link option -Wl,--wrap=dl_iterate_phdr).
extern "C" int __real_dl_iterate_phdr(trel::PhdrCallback callback, void* data);
extern "C" int __wrap_dl_iterate_phdr(trel::PhdrCallback callback, void* data) {
  if (!trel::symbolisingProgramOnly) return __real_dl_iterate_phdr(callback, data);
  trel::PhdrFilter filter{callback, data};
  return __real_dl_iterate_phdr(trel::programOnly, &filter);
}
