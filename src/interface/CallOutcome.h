// What a call of the library came to, as every entry and export says it.
#pragma once

enum class CallOutcome { Done, Failed, Aborted };
