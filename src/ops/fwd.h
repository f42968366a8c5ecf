#pragma once
// The operation types by name only, for headers that declare functions over them: including
// the whole of ops/operation.h there would compile it again into every file that includes them.

namespace tarvik::ops {

class Args;
class Ctx;
class Gate;
class Registry;
struct Entry;
struct Spec;

}  // namespace tarvik::ops
