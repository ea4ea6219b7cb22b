// What every asynchronous gRPC call of a channel shares: the event that brings a completion to
// the event thread, and the registration that keeps the call alive and counted while any of its
// operations is outstanding.
#ifndef OXA_ZORV_CALL_H
#define OXA_ZORV_CALL_H

#include "OxaZorvTask.h"
#include "recog/OxaRecogMethod.h"

#include <trelka/TrelkaEventProcessor.h>

#include <memory>

namespace ZORV {

// A completed operation of a call, on its way to the event thread; it holds the call.
template <class CallType>
class GrpcEvent : public Trelka::AsyncEvent {
 public:
  GrpcEvent(const std::shared_ptr<CallType>& call, Tag* tag, bool ok) : m_pCall(call), m_pTag(tag), m_Ok(ok) {}
  void Process() override { m_pCall->ProcessGrpcEvent(m_pTag, m_Ok); }

 private:
  std::shared_ptr<CallType> m_pCall;
  Tag* m_pTag;
  bool m_Ok;
};

// Task thread: posts the completion of one of the call's operations to its event thread. The task
// holds the call while any operation is outstanding, so it is alive here.
template <class CallType>
void SignalCompletion(CallType* call, Trelka::AsyncEventProcessor* processor, Tag* tag, bool ok) {
  std::shared_ptr<CallType> self = call->weak_from_this().lock();
  if (self) Trelka::Post<GrpcEvent<CallType>>(processor, self, tag, ok);
}

// From the first operation of a call until its last completion was processed, the task holds the
// call (gRPC may complete into it) and the channel counts it as outstanding (its close waits).
// Event thread.
class CallRegistration {
 public:
  CallRegistration(Task* task, const ChannelReporter& reporter)
      : m_pTask(task), m_Reporter(reporter), m_Registered(false) {}

  void Enter(const std::shared_ptr<Task::Call>& call) {
    if (m_Registered) return;
    m_pTask->AddCall(call);
    m_Reporter.BeginOperation();
    m_Registered = true;
  }

  void Leave(Task::Call* call) {
    if (!m_Registered) return;
    m_Registered = false;
    m_Reporter.EndOperation();
    // Whoever processes the completion holds the call still.
    m_pTask->RemoveCall(call);
  }

 private:
  Task* const m_pTask;
  const ChannelReporter m_Reporter;
  bool m_Registered;
};

}  // namespace ZORV

#endif  // OXA_ZORV_CALL_H
