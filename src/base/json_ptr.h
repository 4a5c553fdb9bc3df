// A json-c object held by its one owner: json_object_put when it goes.
#pragma once

#include <json-c/json.h>

#include <memory>

struct json_deleter {
  void operator()(json_object *obj) const noexcept { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;
