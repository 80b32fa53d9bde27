// The prompts when their output cannot be written (its reader is gone): the
// write error comes back instead of a wait for an answer to a question
// nobody saw.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "app/prompt/prompt.h"
#include "base/syserror.h"

namespace zelto::prompt {
namespace {

TEST(PromptOutputTest, AnOutputWithoutAReaderIsAnError) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string name;
    // Runs the prompt; returns its error (null when it answered).
    std::function<Error(Prompter&)> ask;
    bool fails;
  } cases[] = {
      {"select",
       [](Prompter& p) {
         auto r = p.Select(Context::Background(), "Pick", {"a", "b"});
         return r ? Error() : r.error();
       },
       true},
      {"read a line",
       [](Prompter& p) {
         auto r = p.ReadLine(Context::Background(), "Name");
         return r ? Error() : r.error();
       },
       true},
      {"print", [](Prompter& p) { return p.Print("done\n"); }, true},
      // A confirmation that cannot be asked is declined (its default here).
      {"confirm",
       [](Prompter& p) {
         auto r = p.Confirm(Context::Background(), "Sure?", false);
         if (!r) return r.error();
         return *r ? Error::New("confirmed") : Error();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);
    // An answer is there to read: only the output stops the prompt.
    ASSERT_EQ(::write(in[1], "1\ny\n", 4), 4);
    LineReader reader(in[0], "/dev/stdin");
    Prompter prompter(&reader, out[1]);
    Error e = c.ask(prompter);
    if (c.fails) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), "write fd " + std::to_string(out[1]) + ": broken pipe");
      EXPECT_EQ(ErrnoOf(e), EPIPE);
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
    for (int fd : {in[0], in[1], out[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace zelto::prompt
