#include "cmd_init.h"

#include <utf8proc.h>

#include <string>
#include <string_view>

#include "read_answer.h"
#include "run_folders.h"
#include "settings_writers.h"
#include "trel/bind.h"
#include "trel/fd_write.h"
#include "trel/utf8.h"

namespace lumeo {
namespace {

constexpr std::string_view kConfirmPrompt = "此操作将会覆盖原来的配置文件，存在一定的风险，请确定是否执行(Y/N)?";

std::string upperCase(std::string_view text) {
  std::string upper;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t code = trel::utf8::decode(text, pos);
    if (code == trel::utf8::kInvalid) {
      trel::utf8::append(upper, trel::utf8::kReplacement);
      continue;
    }
    trel::utf8::append(upper, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(code))));
  }
  return upper;
}

}  // namespace

Error CmdInit::Run(const Context&) {
  // The install root's folders and the writers' lock are reached and
  // checked once for the five files.
  RunFolders folders;
  Error result;
  trel::Catch(&result, [] {
    // As with the identifier prompt: the answer comes from standard input
    // whether or not anyone could see the question.
    (void)trel::writeStdout(kConfirmPrompt);
    std::string answer;
    trel::Assert(readAnswer(answer));
    if (upperCase(answer) != "Y") return;
    // Both answers are in before any file is touched: an answer that cannot
    // be taken ends init with every settings file as it was.
    const std::string ident = askCordaIdent();
    initCorda();
    initVelkin(ident);
    initPelm();
    initVistal();
    initStower();
  });
  return result;
}

}  // namespace lumeo
