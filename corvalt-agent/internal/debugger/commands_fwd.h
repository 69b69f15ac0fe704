// The debugger's command requests, declared only: the service's generated header (with the
// schema it imports) stays with the sources that build or read them.
#pragma once

namespace proto {
class DetachEventRequest;
class ElementSearchRequest;
class InsertDebugPointRequest;
class ResumeEventRequest;
class RunFromHereRequest;
class RunTillDebugPointRequest;
class SkipOverRequest;
class StepOverRequest;
}  // namespace proto
