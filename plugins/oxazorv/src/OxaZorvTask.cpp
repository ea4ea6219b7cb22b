/*
 * Runs the plugin's single gRPC completion queue on a host task thread and keeps alive every call
 * that still has operations on it. Create installs the slots, so RunTask enters Run, which hands
 * each completion tag to its method. AddCall and RemoveCall share a mutex-guarded map holding the
 * calls. Terminate cancels those calls, shuts the queue down and waits for the loop to deliver
 * what is due (or drains it itself when no thread started), then drops any calls left.
 */
#include "OxaZorvTask.h"

#include "OxaLog.h"

namespace ZORV {

Task::Task() : m_Name("GRPC"), m_pTask(nullptr), m_Started(false) {}

Task::~Task() {}

bool Task::Create(apr_pool_t* pool) {
  m_pTask = apt_task_create(this, nullptr, pool);
  if (!m_pTask) return false;

  apt_task_vtable_t* vtable = apt_task_vtable_get(m_pTask);
  if (vtable) {
    vtable->terminate = OnTerminateTask;
    vtable->run = RunTask;
    vtable->signal_msg = SignalTaskMsg;
    vtable->on_start_complete = InitTask;
    vtable->on_terminate_complete = DeinitTask;
  }
  apt_task_name_set(m_pTask, m_Name.c_str());
  return true;
}

bool Task::Start() {
  if (!m_pTask) return false;
  m_Started = apt_task_start(m_pTask) == TRUE;
  return m_Started;
}

void Task::AddCall(const std::shared_ptr<Call>& call) {
  std::lock_guard<std::mutex> lock(m_CallsMutex);
  m_Calls[call.get()] = call;
}

void Task::RemoveCall(Call* call) {
  std::shared_ptr<Call> leaving;
  std::lock_guard<std::mutex> lock(m_CallsMutex);
  auto it = m_Calls.find(call);
  if (it == m_Calls.end()) return;
  // Released after the lock: the call may go with this reference.
  leaving = std::move(it->second);
  m_Calls.erase(it);
}

void Task::CancelCalls() {
  std::lock_guard<std::mutex> lock(m_CallsMutex);
  // Runs under the lock, so a call cannot enter or leave while others are cancelled; their failed
  // completions still reach Run.
  for (auto& entry : m_Calls) entry.second->CancelCall();
}

void Task::ReleaseCalls() {
  // Declared before the lock, so the calls are destroyed after it is released.
  std::map<Call*, std::shared_ptr<Call>> calls;
  std::lock_guard<std::mutex> lock(m_CallsMutex);
  calls.swap(m_Calls);
}

bool Task::Terminate() {
  CancelCalls();
  // The loop ends once the queue reports shutdown, which it does only after every
  // operation already started has completed and been delivered.
  Shutdown();
  if (!m_Started) {
    // No thread drains the queue; gRPC requires it drained before it is destroyed.
    void* tag;
    bool ok;
    while (Next(&tag, &ok)) {
    }
    ReleaseCalls();
    // True when the host task exists, even though no thread ever ran.
    return m_pTask != nullptr;
  }
  m_Started = false;
  const bool status = apt_task_terminate(m_pTask, TRUE) == TRUE;
  ReleaseCalls();
  return status;
}

bool Task::Destroy() {
  if (!m_pTask) return false;
  apt_bool_t status = apt_task_destroy(m_pTask);
  m_pTask = nullptr;
  return status == TRUE;
}

void Task::Run() {
  void* tag = nullptr;
  bool ok = false;
  while (Next(&tag, &ok)) {
    Tag* grpcTag = static_cast<Tag*>(tag);
    // Acquired before reading the tag, so writes made before the operation started are visible
    // here.
    if (grpcTag) TakeOverTag(grpcTag);
    if (grpcTag && grpcTag->GetMethod()) grpcTag->GetMethod()->SignalGrpcEvent(grpcTag, ok);
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Completion Queue Shutdown");
}

// Does nothing: Run ends through the queue's Shutdown in Terminate, not this slot.
apt_bool_t OnTerminateTask(apt_task_t*) { return TRUE; }

apt_bool_t RunTask(apt_task_t* task) {
  Task* grpcTask = static_cast<Task*>(apt_task_object_get(task));
  if (grpcTask) grpcTask->Run();
  return TRUE;
}

apt_bool_t SignalTaskMsg(apt_task_t*, apt_task_msg_t*) { return TRUE; }

void InitTask(apt_task_t*) {}

void DeinitTask(apt_task_t*) {}

}  // namespace ZORV
