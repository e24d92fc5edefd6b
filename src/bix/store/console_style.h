// How much the store's console log writes, and how.
#pragma once

namespace bix::store {

// Full: every event as ConsoleLog describes it, colour codes included.
// Plain: the same events without colour codes and without the CR before
// each. Quiet: as plain, and only what needs an operator: failed statements
// but "record not found", slow statements, the open failure and the faults
// found in the file; no routine lines ("Creating user: ").
enum class ConsoleStyle { Full, Plain, Quiet };

}  // namespace bix::store
