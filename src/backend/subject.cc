/*
 * Builds an event's subject as owned text from borrowed views; an absent digest or publisher stays
 * absent instead of becoming empty text.
 */
#include "backend/subject.h"

namespace tervak::backend {

records::SubjectRef subject(std::string_view path, std::optional<std::string_view> sha256_hex,
                            std::optional<std::string_view> publisher) {
  records::SubjectRef out;
  out.path = std::string(path);
  if (sha256_hex) out.sha256_hex = std::string(*sha256_hex);
  if (publisher) out.publisher = std::string(*publisher);
  return out;
}

}  // namespace tervak::backend
