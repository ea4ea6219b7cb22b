// Helpers every configuration loader of a plugin uses: the boolean syntax and the path rules.
#ifndef OXA_CONFIG_UTILS_H
#define OXA_CONFIG_UTILS_H

#include "OxaNamespace.h"

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace OXA_NS {

// Exactly "true" or "false"; anything else returns false and leaves value unchanged.
bool ParseBooleanString(const std::string& text, bool& value);

// ParseBooleanString on an attribute's value; a bad value logs the usual warning and the
// previous value stays.
void LoadBooleanAttribute(const apr_xml_attr* attr, bool& value);

// Element and attribute names are compared without regard to case.
bool NameIs(const char* name, const char* expected);

// The usual warning about an attribute's value that is none of those it takes:
// "Unexpected Value <value> for Attribute <name>".
void WarnUnexpectedValue(const apr_xml_attr* attr, const char* value);

// A member of the settings S read the same way from an attribute of the document and, when it is
// per request, from a request's parameter of the same name.
template <class S, class T>
struct SettingField {
  const char* m_Name;
  T S::*m_pValue;
  bool m_PerRequest;
};

// The field of the table named so: a document's attribute matches without regard to case, a
// request's parameter exactly and only a per-request field. Null when none does.
template <class S, class T, size_t N>
const SettingField<S, T>* FindSettingField(const SettingField<S, T> (&fields)[N], const char* name, bool request) {
  for (const SettingField<S, T>& field : fields) {
    if (request ? field.m_PerRequest && strcmp(name, field.m_Name) == 0 : NameIs(name, field.m_Name)) return &field;
  }
  return nullptr;
}

// Whether an attribute names a secret (a token, a key, a password), whose value never reaches a
// log: "token", "key", "password", "passphrase", "secret", and names ending in "auth-token",
// "access-token", "api-token", "-key", "-password", "-passphrase" or "-secret", without regard to
// case. Names such as "input-token" (which name what to read) are not secrets.
bool IsSecretAttribute(const char* name);

// What the log shows of an attribute's value: the value itself, or for a secret only its size.
std::string LoggedAttributeValue(const char* name, const char* value);
// What the log shows of a secret of length bytes: "<hidden, N bytes>".
std::string HiddenSecret(size_t length);
// What the log shows of an address: credentials in its authority ("http://user:pass@host/")
// hidden as a secret; anything else as it is.
std::string UriForLog(const std::string& uri);

// Hands each attribute of elem to load, after logging it as "Load <what> Attribute: name = value"
// (DEBUG; a secret's value masked); an attribute that load does not know (false) is logged as
// "Unknown <what> Attribute <name>" (WARNING). value is never null.
typedef std::function<bool(const apr_xml_attr* attr, const char* value)> AttributeLoader;
void LoadAttributes(const apr_xml_elem* elem, const char* what, const AttributeLoader& load);

// A request body parsed as an XML document; null when it is empty, does not parse or has no
// root element, each logged as a WARNING ("XML Content Emtpy", feedFailure, "Failed to Terminate
// XML parsing", "No XML Root Element"). The document lives in pool.
apr_xml_doc* ParseXmlContent(const char* body, size_t length, const char* feedFailure, apr_pool_t* pool);

// True when the path is relative; an empty path counts as relative.
bool IsRelativePath(const std::string& path, apr_pool_t* pool);
// A relative path is replaced by base merged with it (native syntax), so an empty one becomes
// base itself; an absolute path is kept. False when the merge fails.
bool CheckDirPath(std::string& path, const std::string& base, apr_pool_t* pool);
bool CheckFilePath(std::string& path, const std::string& base, apr_pool_t* pool);

// Newest regular file (greatest change time; the first found wins a tie) matching the
// wildcard pattern "directory/name-pattern"; without a separator the directory is ".".
// False when the directory cannot be read or nothing matches. *result comes from pool.
bool file_search(char** result, const char* pattern, apr_pool_t* pool);

}  // namespace OXA_NS

#endif  // OXA_CONFIG_UTILS_H
