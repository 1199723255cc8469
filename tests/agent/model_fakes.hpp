// Test doubles for the model seams: an HTTP service that answers the embedding and chat wire
// formats from tables the test fills, and a local model runtime. Both record what they were
// asked, under a mutex, so concurrent tests may share them.
#pragma once

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model_seams.hpp"
#include "features/json.h"

namespace qz_test {

// A deterministic vector for a text the test did not set: dim floats derived from its bytes.
inline std::vector<float> derived_vector(const std::string& text, size_t dim) {
  std::vector<float> v(dim);
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  for (size_t i = 0; i < dim; ++i) {
    h = h * 1103515245u + 12345u;
    v[i] = static_cast<float>((h >> 8) % 1000) / 1000.0f + 0.001f;
  }
  return v;
}

class FakeHttp : public qz::model::HttpTransport {
 public:
  explicit FakeHttp(size_t dim = 4) : dim_(dim) {}

  // Vectors for chosen texts; any other text gets derived_vector.
  void set_vector(const std::string& text, std::vector<float> v) {
    std::lock_guard l(mu_);
    vectors_[text] = std::move(v);
  }
  // A request naming this text anywhere in its body is answered with status 500.
  void fail_on(const std::string& text) {
    std::lock_guard l(mu_);
    poison_.push_back(text);
  }
  // The next chat answer: status and body as given.
  void answer_with(long status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    canned_ = std::move(body);
    canned_set_ = true;
  }
  // Every post fails without an answer.
  void go_down(qz::model::HttpFailure f) {
    std::lock_guard l(mu_);
    down_ = f;
  }

  std::vector<qz::model::HttpRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard l(mu_);
    return requests_.size();
  }

  bool post(const qz::model::HttpRequest& req, qz::model::HttpResponse* resp,
            qz::model::HttpFailure* failure) override {
    std::lock_guard l(mu_);
    requests_.push_back(req);
    if (down_ != qz::model::HttpFailure::kNone) {
      *failure = down_;
      return false;
    }
    for (const auto& p : poison_) {
      if (req.body.find(p) != std::string::npos) {
        resp->status = 500;
        resp->body = "{\"error\":\"poisoned\"}";
        return true;
      }
    }
    if (canned_set_) {
      resp->status = status_;
      resp->body = canned_;
      return true;
    }
    resp->status = 200;
    resp->body = embeddings_answer(req);
    return true;
  }

 private:
  std::string vector_json(const std::string& text) {
    auto it = vectors_.find(text);
    std::vector<float> v = it != vectors_.end() ? it->second : derived_vector(text, dim_);
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",";
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.9g", v[i]);
      out += buf;
    }
    return out + "]";
  }

  // Answers in the wire format the URL names: OpenAI ("data"), Google ("embeddings"), or the
  // Hugging Face list of lists.
  std::string embeddings_answer(const qz::model::HttpRequest& req) {
    QZ_JsonValue* body = json_parse(req.body.c_str(), nullptr);
    std::vector<std::string> texts;
    if (const QZ_JsonValue* in = json_object_get(body, "input")) {
      for (size_t i = 0; i < json_array_length(in); ++i)
        texts.emplace_back(json_get_string(json_array_get(in, i)));
    } else if (const QZ_JsonValue* in2 = json_object_get(body, "inputs")) {
      for (size_t i = 0; i < json_array_length(in2); ++i)
        texts.emplace_back(json_get_string(json_array_get(in2, i)));
    } else if (const QZ_JsonValue* rs = json_object_get(body, "requests")) {
      for (size_t i = 0; i < json_array_length(rs); ++i) {
        const QZ_JsonValue* parts = json_get_path(json_array_get(rs, i), "content.parts");
        texts.emplace_back(json_get_string(json_object_get(json_array_get(parts, 0), "text")));
      }
    }
    json_free(body);
    std::string out;
    if (req.url.find("batchEmbedContents") != std::string::npos) {
      out = "{\"embeddings\":[";
      for (size_t i = 0; i < texts.size(); ++i)
        out += (i ? ",{\"values\":" : "{\"values\":") + vector_json(texts[i]) + "}";
      return out + "]}";
    }
    if (req.url.find("feature-extraction") != std::string::npos) {
      out = "[";
      for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + vector_json(texts[i]);
      return out + "]";
    }
    // Reversed list order with explicit positions: the reader must follow "index".
    out = "{\"data\":[";
    for (size_t n = texts.size(), i = n; i-- > 0;)
      out += std::string(i + 1 < n ? "," : "") + "{\"index\":" + std::to_string(i) +
             ",\"embedding\":" + vector_json(texts[i]) + "}";
    return out + "]}";
  }

  mutable std::mutex mu_;
  size_t dim_;
  std::map<std::string, std::vector<float>> vectors_;
  std::vector<std::string> poison_;
  std::vector<qz::model::HttpRequest> requests_;
  long status_ = 200;
  std::string canned_;
  bool canned_set_ = false;
  qz::model::HttpFailure down_ = qz::model::HttpFailure::kNone;
};

class FakeRuntime : public qz::model::ModelRuntime {
 public:
  explicit FakeRuntime(size_t dim = 3) : dim_(dim) {}
  bool fail = false;
  std::atomic<int> embed_calls{0};

  bool embed(const std::vector<std::string_view>& texts,
             std::vector<std::vector<float>>* out) override {
    ++embed_calls;
    if (fail) return false;
    out->clear();
    for (auto t : texts) out->push_back(derived_vector(std::string(t), dim_));
    return true;
  }
  // Score: the document's length minus the query's.
  bool rerank(std::string_view q, const std::vector<std::string_view>& docs,
              std::vector<float>* scores) override {
    scores->clear();
    for (auto d : docs)
      scores->push_back(static_cast<float>(d.size()) - static_cast<float>(q.size()));
    return !fail;
  }
  std::vector<std::string> input_names() const override { return {"input_ids", "attention_mask"}; }
  std::vector<std::string> output_names() const override { return {"last_hidden_state"}; }

 private:
  size_t dim_;
};

}  // namespace qz_test
