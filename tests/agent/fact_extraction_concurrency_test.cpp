// The LLM fact extractor on several threads at once, both roles mixed: every request carries the
// whole prompt of its own role followed by its own conversation, and every thread reads back its
// own facts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/chat_fake.hpp"
#include "agent/fact_extraction.h"

namespace fact_extraction_concurrency_test {

using namespace qz_test;

TEST(FactExtractionConcurrency, LlmExtractorIsReentrant) {
  auto fake = std::make_shared<ChatFake>();
  fake->answers({R"({"facts": ["Likes tea", "Knows Bob"]})"});
  constexpr int kThreads = 6, kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Llm llm(chat_client(fake));  // a client serves one thread at a time
      const std::string id = "conv-" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        const std::string conversation =
            "User: thread " + std::to_string(t) + " call " + std::to_string(i);
        QZ_MemoryCandidate c[4] = {};
        size_t n = 0;
        ASSERT_EQ(memory_extract_candidates_from_conversation_llm(
                      llm.get(), conversation.c_str(), id.c_str(), t % 2, nullptr, c, 4, &n),
                  0);
        ASSERT_EQ(n, 2u);
        EXPECT_STREQ(c[0].content, "Likes tea");
        EXPECT_STREQ(c[1].extraction_context, id.c_str());
        memory_candidates_free(c, n);
      }
    });
  for (auto& th : threads) th.join();

  const auto sent = fake->sent();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kThreads * kCalls));
  // The prompts of one role are identical texts; each request is that text plus its conversation.
  std::string prompt[2];
  for (const SentChat& s : sent) {
    const size_t at = s.user.find("Conversation:\n");
    ASSERT_NE(at, std::string::npos);
    const std::string head = s.user.substr(0, at + 14);
    const std::string tail = s.user.substr(at + 14);
    ASSERT_EQ(tail.rfind("User: thread ", 0), 0u) << tail;
    const int t = std::atoi(tail.c_str() + 13);
    const int role = t % 2;
    EXPECT_EQ(head.rfind(role ? "You are an Assistant" : "You are a Personal", 0), 0u);
    if (prompt[role].empty()) prompt[role] = head;
    EXPECT_EQ(head, prompt[role]);
  }
  EXPECT_NE(prompt[0], prompt[1]);
}

}  // namespace fact_extraction_concurrency_test
