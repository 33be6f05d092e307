// The "res" address scheme: "res://" + program path + "/<type>/<name>" names a
// file compiled into the program as a GResource under "<prefix>/<type>/<name>".
#pragma once

#include <string>

// The resource type of a name given without one: the page itself.
constexpr const char* kDefaultResourceType = "23";

// The resource path for a request path (percent-decoded, UTF-8), or empty when
// the path does not name a resource of this program. The type is compared
// without regard to case (resources are stored lower case), and so is the name.
std::string MapResourcePath(const std::string& requestPath, const std::string& programPath,
                            const std::string& prefix);

// The content type of an answer, by the name's extension, with the charset
// for text.
std::string ResourceContentType(const std::string& resourcePath);
