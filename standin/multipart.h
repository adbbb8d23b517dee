// The multipart/form-data bodies the repository manager's upload route takes.
#ifndef VANTORA_STANDIN_MULTIPART_H_
#define VANTORA_STANDIN_MULTIPART_H_

#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::standin {

struct FormPart {
  std::string name;
  std::string filename;      // empty for a plain field
  std::string content_type;  // empty when the part names none
  std::string content;
};

// The boundary named by a "multipart/form-data; boundary=..." content type;
// empty when the type is another one or names no boundary.
std::string MultipartBoundary(std::string_view content_type);

// The parts of the body, in order. Fails on a body that does not follow the
// boundary's framing or a part without a name.
Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_MULTIPART_H_
