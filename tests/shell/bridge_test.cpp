#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

namespace zc::shell {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The transport script run in a bare JavaScript context that stands in for the main frame of
// our page; the messages it posts are kept in `posted`.
class Transport {
 public:
  Transport() : context_(jsc_context_new()) {
    run(R"js(
      var window = globalThis;
      window.top = window;
      var location = { protocol: "zc:" };
      var listeners = {};
      window.addEventListener = (type, listener) => { listeners[type] = listener; };
      var posted = [];
      var outcome = null;
      // As the shell answers: with the envelope as the reply's error message.
      var reply = () => Promise.reject(new Error('{"ok":true,"value":"answered"}'));
      window.webkit = { messageHandlers: { zcBridge: { postMessage(m) {
        posted.push(m);
        return reply();
      } } } };
    )js");
    run(transport_script("linux", "http://127.0.0.1:1/t/", kToken));
  }
  ~Transport() { g_object_unref(context_); }

  // The script's value as text.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_get_message(e);
      jsc_context_clear_exception(context_);
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw;
    g_free(raw);
    g_object_unref(value);
    return text;
  }

 private:
  JSCContext* context_;
};

TEST(bridge, EveryMessageBeginsWithTheTokenThatThePageCannotRead) {
  Transport page;
  page.run("__ZC_SHELL__.invoke('shell:app.version').then(v => { outcome = v; })");
  EXPECT_EQ(page.run("posted.join('|')"),
            std::string(kToken) + R"({"cmd":"shell:app.version","args":{}})");
  EXPECT_EQ(page.run("outcome"), "answered");
  const std::string token(kToken);
  for (const char* look : {"__ZC_SHELL__.invoke.toString()", "JSON.stringify(__ZC_SHELL__)",
                           "Object.getOwnPropertyNames(__ZC_SHELL__).join()"}) {
    SCOPED_TRACE(look);
    EXPECT_EQ(page.run(look).find(token), std::string::npos);
  }
}

TEST(bridge, ADocumentNoLongerShownSendsNothingAndHearsNoAnswer) {
  struct Case {
    const char* what;
    const char* steps;  // between the page's leaving and the end of its calls
    const char* posted;
    const char* outcome;
  } cases[] = {
      {"a call made after the page left", "listeners.pagehide(); call();", "0", "none"},
      {"an answer after the page left", "call(); listeners.pagehide(); answer();", "1", "none"},
      {"a dropped reply after the page left",
       "call(); listeners.pagehide(); answer = drop; answer();", "1", "none"},
      {"an answer while the page is shown", "call(); answer();", "1", "answered"},
      {"the page shown again", "listeners.pagehide(); listeners.pageshow(); call(); answer();", "1",
       "answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transport page;
    // The reply is held until answer() gives it or drop() lets it go unanswered.
    page.run(R"js(
      var answer, drop;
      reply = () => new Promise((resolve, reject) => {
        answer = () => reject(new Error('{"ok":true,"value":"answered"}'));
        drop = () => resolve();
      });
      outcome = "none";
      var call = () => __ZC_SHELL__.invoke("x").then(v => { outcome = v; }, e => { outcome = e; });
    )js");
    page.run(c.steps);
    EXPECT_EQ(page.run("posted.length"), c.posted);
    EXPECT_EQ(page.run("outcome"), c.outcome);
  }
}

TEST(bridge, MessagesOfMoreCharactersThanTheBoundAreNotSent) {
  struct Case {
    int characters;  // of the path argument
    const char* posted;
    const char* outcome;
  } cases[] = {
      {1 << 20, "1", "answered"},
      {(16 << 20) - 100, "1", "answered"},
      {16 << 20, "0", "Command message larger than 16 MiB"},
      {64 << 20, "0", "Command message larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    Transport page;
    page.run("__ZC_SHELL__.invoke('check_file_exists', {path: 'x'.repeat(" +
             std::to_string(c.characters) +
             ")}).then(v => { outcome = v; }, e => { outcome = e; })");
    EXPECT_EQ(page.run("String(posted.length)"), c.posted);
    EXPECT_EQ(page.run("outcome"), c.outcome);
  }
}

TEST(bridge, TheAnswerIsReadFromTheEnvelopeAndOtherRejectionsPassAsTheyCame) {
  struct Case {
    const char* reply;
    const char* outcome;
  } cases[] = {
      {R"(Promise.reject(new Error('{"ok":true,"value":{"a":[1,"\u20ac"]}}')))",
       R"(resolved {"a":[1,"€"]})"},
      {R"(Promise.reject(new Error('{"ok":true,"value":null}')))", "resolved null"},
      {R"(Promise.reject(new Error('{"ok":false,"value":"Command x not found"}')))",
       R"(rejected "Command x not found")"},
      {R"(Promise.reject(new Error('{"ok":false,"value":{"code":1}}')))", R"(rejected {"code":1})"},
      {"Promise.reject(new Error('the page was closed'))", "rejected Error: the page was closed"},
      // WebKit resolves the promise of a reply that was dropped without an answer.
      {"Promise.resolve()", R"(rejected "Command x was not answered")"},
      {"Promise.resolve('stray')", R"(rejected "Command x was not answered")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Transport page;
    page.run(std::string("reply = () => ") + c.reply);
    page.run(
        "__ZC_SHELL__.invoke('x').then("
        "v => { outcome = 'resolved ' + JSON.stringify(v); },"
        "e => { outcome = 'rejected ' + (e instanceof Error ? String(e) : JSON.stringify(e)); })");
    EXPECT_EQ(page.run("outcome"), c.outcome);
  }
}

// The highest resident memory of this process so far, in bytes.
long peak_memory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

TEST(bridge, AMessageIsMeasuredBeforeItIsCopied) {
  struct Case {
    int characters;
    bool taken;
  } cases[] = {
      {1 << 20, true},
      {(16 << 20) + 1, false},
      {128 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    JSCContext* context = jsc_context_new();
    // A flat string, as a posted message arrives.
    JSCValue* message = jsc_context_evaluate(
        context,
        ("const s = 'x'.repeat(" + std::to_string(c.characters) + "); s.at(-1); s").c_str(), -1);
    long before = peak_memory();
    auto text = message_text(message);
    long grown = peak_memory() - before;
    if (c.taken) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, std::string(static_cast<std::size_t>(c.characters), 'x'));
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), "Command message larger than 16 MiB");
      EXPECT_LT(grown, c.characters / 4);
    }
    g_object_unref(message);
    g_object_unref(context);
  }
}

}  // namespace
}  // namespace zc::shell
