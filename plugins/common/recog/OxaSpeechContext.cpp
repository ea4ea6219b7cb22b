/*
 * Builds phrase lists from configuration elements and from SRGS grammars, and looks transcripts up
 * in them. A SpeechContext is filled either by Load, which reads the attributes first and then the
 * phrase children, or by LoadSrgsRules, which reduces a grammar's root rule to the flat list of
 * phrases it can be said with. Both paths go through AddPhrase into a map keyed by lower-case
 * text. FindPhrase then matches a transcript without regard to case, either to tell whether a
 * longer phrase could still follow or to get the phrase's tag. LoadSpeechContexts creates one heap
 * context per configuration element and gives the map ownership of it; DestroySpeechContexts frees
 * them.
 */
#include "OxaSpeechContext.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "OxaLog.h"
#include "engine/OxaConfigUtils.h"

namespace OXA_NS {

namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 0x7F from reaching tolower
// as negative values.
std::string ToLower(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

SpeechContext::SpeechContext() : m_Enable(true), m_Configured(false), m_SpeechComplete(false), m_Scope(ScopeHint) {}

bool SpeechContext::Load(const apr_xml_elem* element) {
  // Reset before the attributes are read, so a context loaded again without an enable attribute
  // comes out enabled instead of keeping an earlier false.
  m_Enable = true;
  LoadAttribs(element);
  if (!m_Enable) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Skip Disabled Speech Context <%s>", m_Id.c_str());
    return false;
  }
  if (m_Id.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Missing Speech Context Id");
    return false;
  }
  if (!LoadPhrases(element)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Error in Loading Phrases");
    return false;
  }
  // Only a context that got this far is marked as configured; one that failed keeps false.
  m_Configured = true;
  return true;
}

void SpeechContext::LoadAttribs(const apr_xml_elem* element) {
  // Records whether speech-complete was given explicitly, so the scope-based default below does
  // not overwrite it, whatever the order of the attributes.
  bool speechCompleteSet = false;
  for (const apr_xml_attr* attr = element->attr; attr; attr = attr->next) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Load Speech Context Attribute: %s = %s", attr->name, attr->value);
    if (NameIs(attr->name, "id")) {
      m_Id = attr->value;
    } else if (NameIs(attr->name, "language")) {
      m_Language = attr->value;
    } else if (NameIs(attr->name, "enable")) {
      LoadBooleanAttribute(attr, m_Enable);
    } else if (NameIs(attr->name, "scope")) {
      // Compared without regard to case. An unknown value logs a warning and keeps the scope as it
      // was (hint by default), and ScopeBuiltin cannot be set from here.
      if (strcasecmp(attr->value, "hint") == 0)
        m_Scope = ScopeHint;
      else if (strcasecmp(attr->value, "strict") == 0)
        m_Scope = ScopeStrict;
      else
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Attribute <%s>", attr->value, attr->name);
    } else if (NameIs(attr->name, "speech-complete")) {
      if (ParseBooleanString(attr->value, m_SpeechComplete))
        speechCompleteSet = true;
      else
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>", attr->value,
                attr->name);
    } else {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Speech Context Attribute <%s>", attr->name);
    }
  }
  // Without an explicit value, a strict scope implies speech-complete and a hint scope does not:
  // scope="strict" alone gives true, while scope="strict" speech-complete="false" gives false.
  if (!speechCompleteSet) m_SpeechComplete = (m_Scope == ScopeStrict);
}

bool SpeechContext::LoadPhrases(const apr_xml_elem* element) {
  // Only phrase children count; other elements are logged and skipped, and LoadPhrase drops an
  // unreadable phrase without a message, so loading never fails here.
  for (const apr_xml_elem* child = element->first_child; child; child = child->next) {
    if (NameIs(child->name, "phrase"))
      LoadPhrase(child);
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s> in Speech Context <%s>", child->name, m_Id.c_str());
  }
  return true;
}

void SpeechContext::LoadPhrase(const apr_xml_elem* element) {
  std::string text;
  // A phrase with no character data is skipped.
  if (!GetElementText(element, text)) return;
  std::string tag;
  // -1 stands for no weight. weight and boost mean the same thing and the last one written wins;
  // strtod gives 0 for a value that is not a number, and 0 then counts as a weight.
  float weight = -1.0f;
  for (const apr_xml_attr* attr = element->attr; attr; attr = attr->next) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Load Phrase Attribute: %s = %s", attr->name, attr->value);
    if (NameIs(attr->name, "tag"))
      tag = attr->value;
    else if (NameIs(attr->name, "weight") || NameIs(attr->name, "boost"))
      weight = static_cast<float>(strtod(attr->value, nullptr));
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Phrase Attribute <%s>", attr->name);
  }
  AddPhrase(text, tag, weight);
}

bool SpeechContext::GetElementText(const apr_xml_elem* element, std::string& text) {
  const apr_text* piece = element->first_cdata.first;
  // Only the first_cdata list is read, which is the text before the first child element; an
  // element with no text at all fails here instead of giving an empty string.
  if (!piece) return false;
  text.clear();
  for (; piece; piece = piece->next) {
    // Leading blanks of each piece are skipped but trailing ones stay, so a single piece "  call
    // home " becomes "call home ".
    const char* data = piece->text;
    while (*data && IsBlank(*data)) data++;
    text += data;
  }
  return true;
}

bool SpeechContext::AddPhrase(const std::string& phrase, const std::string& tag, float weight) {
  if (weight >= 0)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Add Phrase [%s] with Weight [%.2f] to Speech Context [%s]", phrase.c_str(),
            weight, m_Id.c_str());
  else
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Add Phrase [%s] to Speech Context [%s]", phrase.c_str(), m_Id.c_str());
  // The lower-cased phrase is the key and the value keeps the original spelling. insert leaves an
  // existing entry alone: after "Call" then "call", the first keeps its tag and weight and false
  // is returned.
  return m_Phrases.insert(PhraseMap::value_type(ToLower(phrase), Value{phrase, tag, weight})).second;
}

bool SpeechContext::FindPhrase(const std::string& text, bool& complete) const {
  const std::string key = ToLower(text);
  PhraseMap::const_iterator it = m_Phrases.find(key);
  if (it == m_Phrases.end()) return false;
  // Keys that extend this one sort right after it.
  PhraseMap::const_iterator next = std::next(it);
  // With keys "call" and "call home", FindPhrase("Call") finds "call" and its successor begins
  // with it, so complete is false; "call home" has no such successor and gives true. Only the
  // immediate successor is checked, and any key that begins with the same bytes counts, "caller"
  // included.
  complete = !(next != m_Phrases.end() && next->first.compare(0, key.size(), key) == 0);
  return true;
}

bool SpeechContext::FindPhrase(const std::string& text, std::string& value) const {
  PhraseMap::const_iterator it = m_Phrases.find(ToLower(text));
  if (it == m_Phrases.end()) return false;
  // An empty tag falls back to the phrase as written, not to its lower-case key.
  value = it->second.m_Tag.empty() ? it->second.m_Phrase : it->second.m_Tag;
  return true;
}

namespace {

// One way to say (part of) a rule: its words, its semantic tag, the weight of its one-of item.
struct SrgsAlternative {
  std::string m_Text;
  std::string m_Tag;
  // -1 means no weight, as in SpeechContext::Value, so Concatenate can tell a set weight by >= 0.
  float m_Weight = -1.0f;
};
typedef std::vector<SrgsAlternative> SrgsAlternatives;

// Grammars are reduced to their phrases: nesting and references are followed only so deep, and
// the phrases of one rule are counted, so that no document can make the reduction run away.
const size_t kSrgsMaxDepth = 32;
const size_t kSrgsMaxPhrases = 1000;

// Exact, case-sensitive match of the element name.
bool IsElement(const apr_xml_elem* element, const char* name) { return strcmp(element->name, name) == 0; }

const char* GetAttribute(const apr_xml_elem* element, const char* name) {
  for (const apr_xml_attr* attr = element->attr; attr; attr = attr->next)
    if (NameIs(attr->name, name)) return attr->value;
  // nullptr when the attribute is absent; the first matching attribute wins.
  return nullptr;
}

// Character data as words: runs of blanks become one space, none at either end.
std::string Words(const apr_text_header& cdata) {
  std::string words;
  bool blank = false;
  for (const apr_text* piece = cdata.first; piece; piece = piece->next) {
    for (const char* c = piece->text; *c; c++) {
      if (IsBlank(*c)) {
        blank = true;
        continue;
      }
      // A space is written only between two words, just before the next non-blank, so "  call \n
      // home  " becomes "call home"; adjacent pieces join without a space unless blanks separate
      // them.
      if (blank && !words.empty()) words += ' ';
      blank = false;
      words += *c;
    }
  }
  return words;
}

// The phrases a rule can be said with: a rule is a sequence of words, items, one-of elements
// and local rule references (SRGS), each of which contributes its alternatives in turn.
class SrgsReducer {
 public:
  // Indexes only the direct rule children of the grammar by id. A rule without id is stored under
  // "", and for a repeated id insert keeps the first.
  explicit SrgsReducer(const apr_xml_elem* grammar) {
    for (const apr_xml_elem* child = grammar->first_child; child; child = child->next) {
      if (!IsElement(child, "rule")) continue;
      const char* id = GetAttribute(child, "id");
      m_Rules.insert(std::make_pair(std::string(id ? id : ""), child));  // the first of an id counts
    }
  }

  bool HasRules() const { return !m_Rules.empty(); }

  // False, with a warning, for a reference to no rule, a cycle, or a grammar beyond the bounds.
  bool Reduce(const std::string& rule, SrgsAlternatives& phrases) {
    auto it = m_Rules.find(rule);
    if (it == m_Rules.end()) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Such SRGS Rule [%s]", rule.c_str());
      return false;
    }
    // m_Open holds the chain of rules being reduced right now, so meeting one of them again means
    // a reference cycle, for example rule a referring to b, which refers back to a.
    for (const std::string& open : m_Open) {
      if (open == rule) {
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "SRGS Rule Reference Cycle [%s]", rule.c_str());
        return false;
      }
    }
    m_Open.push_back(rule);
    // The depth handed on is the number of rules now open, not the element nesting depth at the
    // reference.
    const bool reduced = Sequence(it->second, phrases, m_Open.size());
    // Popped whether or not the reduction succeeded, so a rule referenced twice side by side is
    // not taken for a cycle.
    m_Open.pop_back();
    return reduced;
  }

 private:
  // Builds the cross product of its parts from left to right. out starts as one empty alternative,
  // the text before the first child is appended to it, then each child's alternatives are
  // concatenated and the text after that child is appended. "call
  // <one-of><item>mom</item><item>dad</item></one-of> now" gives "call mom now" and "call dad
  // now".
  bool Sequence(const apr_xml_elem* parent, SrgsAlternatives& out, size_t depth) {
    if (depth > kSrgsMaxDepth) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "SRGS Grammar Nested Too Deep");
      return false;
    }
    out.assign(1, SrgsAlternative());
    if (!Append(out, Words(parent->first_cdata))) return false;
    for (const apr_xml_elem* child = parent->first_child; child; child = child->next) {
      SrgsAlternatives part;
      if (!Part(child, part, depth + 1) || !Concatenate(out, part) || !Append(out, Words(child->following_cdata)))
        return false;
    }
    return true;
  }

  // Fills out with the alternatives of one child element. An empty out means the part cannot be
  // said at all, and concatenating it empties the enclosing sequence.
  bool Part(const apr_xml_elem* element, SrgsAlternatives& out, size_t depth) {
    if (IsElement(element, "item")) return Item(element, out, depth);
    if (IsElement(element, "one-of")) {
      // Collects the alternatives of all items in document order and ignores children that are not
      // items; a one-of with no items gives no alternative.
      out.clear();
      for (const apr_xml_elem* child = element->first_child; child; child = child->next) {
        if (!IsElement(child, "item")) continue;
        SrgsAlternatives item;
        if (!Item(child, item, depth + 1)) return false;
        const char* weight = GetAttribute(child, "weight");
        for (SrgsAlternative& alternative : item) {
          // The item's weight replaces any weight its inner alternatives carried; a value that is
          // not a number reads as 0.
          if (weight) alternative.m_Weight = static_cast<float>(strtod(weight, nullptr));
          out.push_back(std::move(alternative));
        }
        // Checked after each item, so a long one-of stops as soon as it passes the limit.
        if (out.size() > kSrgsMaxPhrases) return TooMany();
      }
      return true;
    }
    if (IsElement(element, "ruleref")) return RuleRef(element, out);
    // A tag contributes one wordless alternative that carries the tag text; Concatenate then
    // copies that tag onto every phrase built so far.
    if (IsElement(element, "tag")) {
      SrgsAlternative tag;
      std::string text;
      if (SpeechContext::GetElementText(element, text)) tag.m_Tag = text;
      out.assign(1, tag);
      return true;
    }
    if (IsElement(element, "token")) return Sequence(element, out, depth);
    // Anything else (example, lexicon, meta) says nothing.
    out.assign(1, SrgsAlternative());
    return true;
  }

  // An item is said once; one that may be left out ("0-1", "0-") may also be said as nothing.
  // Other repeats are taken once.
  bool Item(const apr_xml_elem* item, SrgsAlternatives& out, size_t depth) {
    // repeat="0-1" on an item of "please" gives {"please", ""}. "0" alone also adds the empty
    // alternative, while "1-3" or "2" keep the single pass.
    if (!Sequence(item, out, depth)) return false;
    const char* repeat = GetAttribute(item, "repeat");
    if (repeat && repeat[0] == '0' && (repeat[1] == '-' || repeat[1] == '\0')) out.push_back(SrgsAlternative());
    return out.size() <= kSrgsMaxPhrases || TooMany();
  }

  bool RuleRef(const apr_xml_elem* ruleref, SrgsAlternatives& out) {
    const char* special = GetAttribute(ruleref, "special");
    if (special) {
      // NULL and GARBAGE match without words; VOID never matches.
      if (strcmp(special, "VOID") == 0)
        out.clear();
      else
        out.assign(1, SrgsAlternative());
      return true;
    }
    // Only references within the same document (#id) are followed. Any other reference is logged
    // and cannot be said, which empties the enclosing sequence, yet the reduction still succeeds.
    const char* uri = GetAttribute(ruleref, "uri");
    if (!uri || uri[0] != '#') {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unsupported SRGS Rule Reference [%s]", uri ? uri : "");
      out.clear();
      return true;
    }
    // uri + 1 drops the '#', so "#digits" looks up the rule "digits".
    return Reduce(uri + 1, out);
  }

  // Adds the words to every alternative, with a separating space only when the alternative already
  // has text. It always returns true, so it can sit in the || chains of Sequence.
  static bool Append(SrgsAlternatives& alternatives, const std::string& words) {
    if (words.empty()) return true;
    for (SrgsAlternative& alternative : alternatives)
      alternative.m_Text += alternative.m_Text.empty() ? words : " " + words;
    return true;
  }

  // Every alternative so far followed by every alternative of the next part; the later tag and
  // weight win.
  static bool Concatenate(SrgsAlternatives& alternatives, const SrgsAlternatives& next) {
    // The size is checked before anything is built: 40 alternatives followed by 30 would give
    // 1200, which is over 1000, and fail. An empty next gives an empty result, which is how VOID
    // or an empty one-of makes the whole sequence impossible to say.
    if (alternatives.size() * next.size() > kSrgsMaxPhrases) return TooMany();
    SrgsAlternatives joined;
    joined.reserve(alternatives.size() * next.size());
    for (const SrgsAlternative& first : alternatives) {
      for (const SrgsAlternative& second : next) {
        SrgsAlternative alternative = first;
        if (!second.m_Text.empty())
          alternative.m_Text += alternative.m_Text.empty() ? second.m_Text : " " + second.m_Text;
        if (!second.m_Tag.empty()) alternative.m_Tag = second.m_Tag;
        if (second.m_Weight >= 0.0f) alternative.m_Weight = second.m_Weight;
        joined.push_back(std::move(alternative));
      }
    }
    alternatives.swap(joined);
    return true;
  }

  static bool TooMany() {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "SRGS Grammar Has More Than %d Phrases", static_cast<int>(kSrgsMaxPhrases));
    return false;
  }

  std::map<std::string, const apr_xml_elem*> m_Rules;
  std::vector<std::string> m_Open;  // the rules being reduced, outermost first
};

}  // namespace

bool SpeechContext::LoadSrgsRules(const apr_xml_elem* grammar, const std::string& rootName) {
  SrgsReducer reducer(grammar);
  // A grammar without rules says nothing; whether that will do is the grammar's business.
  if (!reducer.HasRules()) return true;
  SrgsAlternatives phrases;
  if (!reducer.Reduce(rootName, phrases)) return false;
  for (const SrgsAlternative& phrase : phrases) {
    // Alternatives with no words, such as the empty path through optional items, are not added;
    // AddPhrase keeps the first of phrases that differ only in case.
    if (!phrase.m_Text.empty()) AddPhrase(phrase.m_Text, phrase.m_Tag, phrase.m_Weight);
  }
  return true;
}

bool LoadSpeechContexts(const apr_xml_elem* element, SpeechContextMap& contexts) {
  for (const apr_xml_elem* child = element->first_child; child; child = child->next) {
    if (!NameIs(child->name, "speech-context")) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s> in Speech Contexts", child->name);
      continue;
    }
    // The map takes ownership. A context that fails to load, or whose id is already present, is
    // deleted here, so for a repeated id the first context stays.
    SpeechContext* context = new SpeechContext();
    if (!context->Load(child) || !contexts.insert(SpeechContextMap::value_type(context->m_Id, context)).second)
      delete context;
  }
  return true;
}

void DestroySpeechContexts(SpeechContextMap& contexts) {
  // Frees every context, so the map must be the only owner of the pointers it holds.
  for (SpeechContextMap::value_type& entry : contexts) delete entry.second;
  contexts.clear();
}

}  // namespace OXA_NS
