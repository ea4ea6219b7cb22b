/*
 * Keeps the recognizer session parameters of one channel in an MRCP message held in its own pool,
 * and checks and copies the headers that count as such parameters. The headers copied are those
 * listed in kRecognizerParams, plus the logging tag and the vendor-specific parameters;
 * FindUnsupported names the other headers a request carries. Set merges a request into the stored
 * message through Copy, rebuilding it in a fresh pool each time.
 */
#include "OxaRecogParams.h"

namespace OXA_NS {

namespace {

// The recognizer headers that reach a recognition (RFC 6787 allows each in SET-PARAMS).
const apr_size_t kRecognizerParams[] = {
    RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD,
    RECOGNIZER_HEADER_SENSITIVITY_LEVEL,
    RECOGNIZER_HEADER_N_BEST_LIST_LENGTH,
    RECOGNIZER_HEADER_NO_INPUT_TIMEOUT,
    RECOGNIZER_HEADER_RECOGNITION_TIMEOUT,
    RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT,
    RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT,
    RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT,
    RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT,
    RECOGNIZER_HEADER_DTMF_TERM_CHAR,
    RECOGNIZER_HEADER_SAVE_WAVEFORM,
    RECOGNIZER_HEADER_SPEECH_LANGUAGE,
    RECOGNIZER_HEADER_MEDIA_TYPE,
    RECOGNIZER_HEADER_RECOGNITION_MODE,
};
// Only these generic headers are session parameters. The content length is skipped separately in
// FindUnsupported.
const apr_size_t kGenericParams[] = {GENERIC_HEADER_LOGGING_TAG, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS};

// A linear search over the short fixed list; an id not in the list, including an out-of-range one,
// gives false.
bool IsRecognizerParam(apr_size_t id) {
  for (apr_size_t param : kRecognizerParams)
    if (param == id) return true;
  return false;
}

bool IsGenericParam(apr_size_t id) {
  for (apr_size_t param : kGenericParams)
    if (param == id) return true;
  return false;
}

// generic selects the generic header section instead of the recognizer section, since both are
// indexed from 0 and the same id names different headers in each. The library check returns an apt
// boolean, which is compared with TRUE.
bool Has(const mrcp_message_t* message, apr_size_t id, bool generic) {
  return (generic ? mrcp_generic_header_property_check(message, id)
                  : mrcp_resource_header_property_check(message, id)) == TRUE;
}

// Copies the bytes into pool, so the value lives as long as the target message rather than the
// source. A null buffer is assigned as an empty string.
void CopyText(const apt_str_t& from, apt_str_t& to, apr_pool_t* pool) {
  apt_string_assign_n(&to, from.buf ? from.buf : "", from.length, pool);
}

}  // namespace

SessionParams::SessionParams() : m_pPool(nullptr), m_pMessage(nullptr) {}

SessionParams::~SessionParams() {
  if (m_pPool) apr_pool_destroy(m_pPool);
}

// Scans every recognizer and generic header id for presence. A name the library does not return is
// reported as "?". Unknown headers are listed under their own names.
std::vector<std::string> SessionParams::FindUnsupported(const mrcp_message_t* request) {
  std::vector<std::string> names;
  for (apr_size_t id = 0; id < RECOGNIZER_HEADER_COUNT; id++) {
    if (Has(request, id, false) && !IsRecognizerParam(id)) {
      const char* name = mrcp_resource_header_name_get(MRCP_RECOGNIZER_RESOURCE, id);
      names.push_back(name ? name : "?");
    }
  }
  for (apr_size_t id = 0; id < GENERIC_HEADER_COUNT; id++) {
    // The length only frames the message.
    if (id == GENERIC_HEADER_CONTENT_LENGTH) continue;
    if (Has(request, id, true) && !IsGenericParam(id)) {
      const char* name = mrcp_generic_header_name_get(id);
      names.push_back(name ? name : "?");
    }
  }
  if (request->unknown_headers) {
    for (int i = 0; i < request->unknown_headers->nelts; i++) {
      // APR_ARRAY_IDX reads element i as an apt_header_field_t. The name is copied by its explicit
      // length.
      const apt_header_field_t* field = &APR_ARRAY_IDX(request->unknown_headers, i, apt_header_field_t);
      names.push_back(std::string(field->name.buf ? field->name.buf : "", field->name.length));
    }
  }
  return names;
}

// A header is copied only when it is present in from and, if which is given, also present in
// which. Headers that are not copied keep their value and presence in to. Text values go into to's
// pool.
void SessionParams::Copy(const mrcp_message_t* from, mrcp_message_t* to, const mrcp_message_t* which) {
  apr_pool_t* pool = to->pool;
  const mrcp_recog_header_t& source = from->recog_header;
  mrcp_recog_header_t& target = to->recog_header;
  for (apr_size_t id : kRecognizerParams) {
    if (!Has(from, id, false) || (which && !Has(which, id, false))) continue;
    switch (id) {
      case RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD:
        target.confidence_threshold = source.confidence_threshold;
        break;
      case RECOGNIZER_HEADER_SENSITIVITY_LEVEL:
        target.sensitivity_level = source.sensitivity_level;
        break;
      case RECOGNIZER_HEADER_N_BEST_LIST_LENGTH:
        target.n_best_list_length = source.n_best_list_length;
        break;
      case RECOGNIZER_HEADER_NO_INPUT_TIMEOUT:
        target.no_input_timeout = source.no_input_timeout;
        break;
      case RECOGNIZER_HEADER_RECOGNITION_TIMEOUT:
        target.recognition_timeout = source.recognition_timeout;
        break;
      case RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT:
        target.speech_complete_timeout = source.speech_complete_timeout;
        break;
      case RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT:
        target.speech_incomplete_timeout = source.speech_incomplete_timeout;
        break;
      case RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT:
        target.dtmf_interdigit_timeout = source.dtmf_interdigit_timeout;
        break;
      case RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT:
        target.dtmf_term_timeout = source.dtmf_term_timeout;
        break;
      case RECOGNIZER_HEADER_DTMF_TERM_CHAR:
        target.dtmf_term_char = source.dtmf_term_char;
        break;
      case RECOGNIZER_HEADER_SAVE_WAVEFORM:
        target.save_waveform = source.save_waveform;
        break;
      case RECOGNIZER_HEADER_SPEECH_LANGUAGE:
        CopyText(source.speech_language, target.speech_language, pool);
        break;
      case RECOGNIZER_HEADER_MEDIA_TYPE:
        CopyText(source.media_type, target.media_type, pool);
        break;
      case RECOGNIZER_HEADER_RECOGNITION_MODE:
        CopyText(source.recognition_mode, target.recognition_mode, pool);
        break;
      default:
        continue;
    }
    // Presence is marked only after a value was copied, so the header shows as present in to
    // together with its new value.
    mrcp_resource_header_property_add(to, id);
  }
  if (Has(from, GENERIC_HEADER_LOGGING_TAG, true) && (!which || Has(which, GENERIC_HEADER_LOGGING_TAG, true))) {
    CopyText(from->generic_header.logging_tag, to->generic_header.logging_tag, pool);
    mrcp_generic_header_property_add(to, GENERIC_HEADER_LOGGING_TAG);
  }
  const apt_pair_arr_t* pairs = from->generic_header.vendor_specific_params;
  // When to already holds vendor-specific pairs, the two lists are merged. For example, earlier
  // a=1, b=2 with new b=3, c=4 gives a=1, b=3, c=4: the earlier pairs whose names the new list
  // lacks come first, then each new pair in order, including duplicates within the new list.
  if (Has(from, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS, true) && pairs &&
      (!which || Has(which, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS, true))) {
    // Later values of a name replace earlier ones, as a later SET-PARAMS does.
    apt_pair_arr_t* merged = apt_pair_array_create(4, pool);
    const apt_pair_arr_t* earlier = to->generic_header.vendor_specific_params;
    for (int i = 0; earlier && i < apt_pair_array_size_get(earlier); i++) {
      const apt_pair_t* pair = apt_pair_array_get(earlier, i);
      const std::string name(pair->name.buf ? pair->name.buf : "", pair->name.length);
      if (!apt_pair_array_find(pairs, name.c_str()))
        apt_pair_array_append(merged, name.c_str(),
                              std::string(pair->value.buf ? pair->value.buf : "", pair->value.length).c_str(), pool);
    }
    for (int i = 0; i < apt_pair_array_size_get(pairs); i++) {
      const apt_pair_t* pair = apt_pair_array_get(pairs, i);
      apt_pair_array_append(merged, std::string(pair->name.buf ? pair->name.buf : "", pair->name.length).c_str(),
                            std::string(pair->value.buf ? pair->value.buf : "", pair->value.length).c_str(), pool);
    }
    // The merged array, allocated in to's pool, replaces to's earlier array pointer.
    to->generic_header.vendor_specific_params = merged;
    mrcp_generic_header_property_add(to, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS);
  }
}

// The old values are copied into the new message before the old pool is destroyed, because their
// text lives in that pool. The request is copied second, so its headers win. When pool creation
// fails the call does nothing and the stored parameters stay as they were.
void SessionParams::Set(const mrcp_message_t* request) {
  apr_pool_t* pool = nullptr;
  // A pool with no parent, owned by this object and destroyed by the next Set or by the
  // destructor.
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return;
  mrcp_message_t* message = mrcp_message_create(MRCP_RECOGNIZER_RESOURCE, MRCP_VERSION_2, pool);
  if (m_pMessage) Copy(m_pMessage, message);
  Copy(request, message);
  if (m_pPool) apr_pool_destroy(m_pPool);
  m_pPool = pool;
  m_pMessage = message;
}

}  // namespace OXA_NS
