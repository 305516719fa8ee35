/*
 * Names the kinds of a Value and compares two values deeply. Equality needs the same kind first,
 * then looks through the shared pointers that hold lists, maps and references, calling itself for
 * the values inside them.
 */
#include "utils/value.h"

namespace utils {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Int:
      return "int";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::Bool:
      return "bool";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Ref:
      return "ref";
  }
  // Reached only by a number outside the enumerators, such as one made by a cast.
  return "unknown";
}

bool operator==(const Value& a, const Value& b) {
  // Int8 5 and Int64 5 differ, although both are stored as int64_t. Past this line both sides have
  // the same kind, which the accessors below rely on.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::List:
      // Compares the elements in order; comparing data_ would only tell whether both share one
      // list object.
      return a.AsList() == b.AsList();
    case Kind::Map:
      return a.AsMap() == b.AsMap();
    case Kind::Ref: {
      // References compare by what they point at; two references to nothing are equal.
      const Value* x = a.Deref();
      const Value* y = b.Deref();
      // Also settles a shared target without reading it, so two references to one NaN value are
      // equal.
      if (x == y) return true;
      if (!x || !y) return false;
      return *x == *y;
    }
    default:
      // These kinds hold their data directly in the variant. Floats follow ==, so NaN differs from
      // itself and 0.0 equals -0.0.
      return a.data_ == b.data_;
  }
}

}  // namespace utils
