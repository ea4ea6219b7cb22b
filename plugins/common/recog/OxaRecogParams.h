// The session parameters of a recognizer channel: the headers SET-PARAMS stores and GET-PARAMS
// returns. Stored values are defaults of the session's later RECOGNIZE requests, above the
// engine's settings and below the request's own headers.
#ifndef OXA_RECOG_PARAMS_H
#define OXA_RECOG_PARAMS_H

#include <apr_pools.h>
#include <mrcphost/host_mrcp_message.h>

#include <string>
#include <vector>

#include "OxaNamespace.h"

namespace OXA_NS {

class SessionParams {
 public:
  SessionParams();
  ~SessionParams();

  // The headers of the request the recognizer does not take as session parameters, by name;
  // empty when it takes all of them.
  static std::vector<std::string> FindUnsupported(const mrcp_message_t* request);
  // Copies the session parameters present in from into to, values and presence; only those
  // present in which, when it is given.
  static void Copy(const mrcp_message_t* from, mrcp_message_t* to, const mrcp_message_t* which = nullptr);

  // Stores the session parameters present in request over those stored before.
  void Set(const mrcp_message_t* request);
  // The stored parameters as the header sections of a message; null before the first Set.
  const mrcp_message_t* Get() const { return m_pMessage; }

 private:
  SessionParams(const SessionParams&) = delete;
  SessionParams& operator=(const SessionParams&) = delete;

  // Each Set makes a new pool, so the memory held stays that of one set of values.
  apr_pool_t* m_pPool;
  mrcp_message_t* m_pMessage;
};

}  // namespace OXA_NS

#endif  // OXA_RECOG_PARAMS_H
