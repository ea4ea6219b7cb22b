// The gRPC task: one completion queue shared by every asynchronous call of the plugin, and
// a host task thread that does nothing but wait on it and hand each completion to the
// method that started the operation.
#ifndef ZORV_TASK_H
#define ZORV_TASK_H

#include <grpcpp/completion_queue.h>
#include <mrcphost/host_apt.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#if defined(__SANITIZE_THREAD__)
#define OXA_ZORV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OXA_ZORV_TSAN 1
#endif
#endif
#ifdef OXA_ZORV_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ZORV {

// Completion tag of one kind of operation of one method. Its address is the tag given to
// gRPC, so it neither copies nor moves.
class Tag {
 public:
  // The method side of a tag. Called on the task thread, so an implementation only posts
  // the completion on to its event thread.
  class Handler {
   public:
    virtual ~Handler() {}
    virtual void SignalGrpcEvent(Tag* tag, bool ok) = 0;
  };

  Tag(const char* name, Handler* method) : m_Pending(false), m_Name(name), m_pMethod(method) {}
  Tag(const Tag&) = delete;
  Tag& operator=(const Tag&) = delete;

  const std::string& GetName() const { return m_Name; }
  // Fixed for the life of the tag: the only member the task thread reads.
  Handler* GetMethod() const { return m_pMethod; }

  // Event thread only: set when the operation starts, cleared when its event is processed.
  bool IsPending() const { return m_Pending; }
  void SetPending(bool pending) { m_Pending = pending; }

 private:
  bool m_Pending;
  const std::string m_Name;
  Handler* const m_pMethod;
};

// gRPC hands a tag from the thread that started its operation to the task thread that takes the
// completion; its own synchronisation is not instrumented for ThreadSanitizer, which is told so
// here: what the starting thread wrote before is visible to the task thread.
inline void HandOverTag(Tag* tag) {
#ifdef OXA_ZORV_TSAN
  __tsan_release(tag);
#else
  (void)tag;
#endif
}
inline void TakeOverTag(Tag* tag) {
#ifdef OXA_ZORV_TSAN
  __tsan_acquire(tag);
#else
  (void)tag;
#endif
}

class Task : public grpc::CompletionQueue {
 public:
  // A call with operations outstanding on the queue. The task holds it until the call leaves,
  // so that gRPC never completes into a freed object, and cancels it when the task terminates.
  class Call {
   public:
    virtual ~Call() {}
    // Cancels the call; its outstanding operations then complete with failure.
    virtual void CancelCall() = 0;
  };

  Task();
  ~Task() override;

  // Event thread: a call enters when its first operation starts and leaves after its last
  // completion was processed.
  void AddCall(const std::shared_ptr<Call>& call);
  void RemoveCall(Call* call);

  // Creates the host task; false when the host cannot.
  bool Create(apr_pool_t* pool);
  bool Start();
  // Cancels the calls still outstanding, shuts the queue down and waits for the thread, which
  // first delivers every completion still due: a service that went silent cannot hold it up.
  bool Terminate();
  bool Destroy();

  // Task thread: the completion loop.
  void Run();

  const std::string& GetName() const { return m_Name; }
  apt_task_t* GetHostTask() const { return m_pTask; }

 private:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void CancelCalls();
  // Once the last completion was delivered: the calls whose events never ran go.
  void ReleaseCalls();

  const std::string m_Name;
  apt_task_t* m_pTask;
  bool m_Started;
  std::mutex m_CallsMutex;
  std::map<Call*, std::shared_ptr<Call>> m_Calls;  // guarded by m_CallsMutex
};

// Host task method slots.
apt_bool_t OnTerminateTask(apt_task_t* task);
apt_bool_t RunTask(apt_task_t* task);
apt_bool_t SignalTaskMsg(apt_task_t* task, apt_task_msg_t* msg);
void InitTask(apt_task_t* task);
void DeinitTask(apt_task_t* task);

}  // namespace ZORV

#endif  // ZORV_TASK_H
