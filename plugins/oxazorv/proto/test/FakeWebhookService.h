// An in-process stand-in for the webhook service (oxa_sr_webhook, the synchronous server API), for
// tests of the recognizer channel: it answers each call as the test set it up and keeps what every
// call carried.
#ifndef OXA_ZORV_FAKE_WEBHOOK_SERVICE_H
#define OXA_ZORV_FAKE_WEBHOOK_SERVICE_H

#include <grpcpp/grpcpp.h>
#include <oxa_sr_webhook.grpc.pb.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ZORV {
namespace Fake {

class WebhookService final : public oxa_sr_webhook::WebhookService::Service {
 public:
  enum Answer {
    Content,  // the content set, type "text/plain"
    Fail,     // UNAVAILABLE "backend down"
    Hang      // nothing until the client cancels or its deadline passes
  };

  struct Call {
    oxa_sr_webhook::WebhookRequest m_Request;
    std::vector<std::string> m_Authorization;  // every "authorization" entry
    bool m_Cancelled = false;
    bool m_Ended = false;
  };

  void SetAnswer(Answer answer, const std::string& content = "") {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Answer = answer;
    m_Content = content;
  }
  // Runs on the server's thread when the next call has arrived, before it is answered.
  void OnCall(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OnCall = std::move(action);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
  }
  // Waits until count calls have arrived; false on time-out.
  bool WaitCalls(size_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, timeout, [&] { return m_Calls.size() >= count; });
  }
  // Waits until every call so far has ended; false on time-out.
  bool WaitEnded(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, timeout, [&] {
      for (const Call& call : m_Calls)
        if (!call.m_Ended) return false;
      return true;
    });
  }
  // Lets hanging calls go, so that the server can shut down.
  void Release() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Released = true;
    m_Cond.notify_all();
  }

  grpc::Status TriggerWebhook(grpc::ServerContext* context, const oxa_sr_webhook::WebhookRequest* request,
                              oxa_sr_webhook::WebhookResponse* response) override {
    std::unique_lock<std::mutex> lock(m_Mutex);
    const size_t index = m_Calls.size();
    m_Calls.push_back(Call());
    m_Calls[index].m_Request = *request;
    m_Cond.notify_all();
    const auto range = context->client_metadata().equal_range("authorization");
    for (auto it = range.first; it != range.second; ++it)
      m_Calls[index].m_Authorization.emplace_back(it->second.data(), it->second.size());
    std::function<void()> action;
    action.swap(m_OnCall);
    if (action) {
      lock.unlock();
      action();
      lock.lock();
    }
    grpc::Status status;
    switch (m_Answer) {
      case Content:
        response->set_content(m_Content);
        response->set_content_type("text/plain");
        break;
      case Fail:
        status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "backend down");
        break;
      case Hang:
        // Only a cancel by the client, its deadline, or the end of the test lets the call go.
        while (!m_Released && !context->IsCancelled()) m_Cond.wait_for(lock, std::chrono::milliseconds(5));
        status = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        break;
    }
    m_Calls[index].m_Cancelled = context->IsCancelled();
    m_Calls[index].m_Ended = true;
    m_Cond.notify_all();
    return status;
  }

 private:
  mutable std::mutex m_Mutex;
  std::condition_variable m_Cond;
  Answer m_Answer = Content;       // guarded by m_Mutex
  std::string m_Content;           // guarded by m_Mutex
  std::function<void()> m_OnCall;  // guarded by m_Mutex
  std::vector<Call> m_Calls;       // guarded by m_Mutex
  bool m_Released = false;         // guarded by m_Mutex
};

}  // namespace Fake
}  // namespace ZORV

#endif  // OXA_ZORV_FAKE_WEBHOOK_SERVICE_H
