// pbxdriver_callbacks.hpp - fills a DriverContext's callbacks from the member
// functions of a C++ object (C++20; beside pbxdriver.h, which it includes).
//
// The driver calls plain functions with the context's `host` value first.
// BindCallbacks writes those functions once, here: for each callback one
// PBX_CALLBACK trampoline with exactly the arguments of its typedef (the
// assignment to the context's field makes the compiler check it), which
// reaches the object from `host` and calls its member function of the
// callback's name with the other arguments:
//
//   class MyHost {
//    public:
//     MyHost() { pbxdriver::BindCallbacks(context_, this); }
//    private:
//     friend class pbxdriver::CallbackAccess;  // when the members are private
//     void GetSignOnText1(char* buffer, int capacity);
//     int FetchRequest(CommandRequest* request);
//     int ReadByte(unsigned char* byte);
//     void Log(const Timestamp* time, const char* text);
//     ...                                        // and the other eight
//     DriverContext context_{};
//   };
//
// The member functions and their arguments:
//   void GetSignOnText1(char* buffer, int capacity)   void GetSignOnText2(...)
//   int  FetchRequest(CommandRequest*)                void RequeueRequest(CommandRequest*)
//   void FinishRequest(CommandRequest*)               void SetRequestResult(const char* code,
//                                                                           CommandRequest*)
//   int  ReadByte(unsigned char* byte)                void WriteBytes(const unsigned char*, int)
//   int  StopRequested()                              void SetWaiting(int waiting)
//   void StoreCallRecord(int kind, const Timestamp* start_date, const Timestamp* start_time,
//                        const TimeSpan* duration, const char* extension, int pulses,
//                        int zero1, int zero2, const char* dialled_number)
//   void Log(const Timestamp* time, const char* text)
// Each is found by its name and must be callable with those arguments and
// return that type (const members and members of a base class count; a
// member of a derived class hides its base's, so a base of do-nothing
// members gives defaults).
//
// Parts. The callbacks may live in member objects of the one `host` object:
//
//   pbxdriver::BindCallbacks<&Host::commands_, &Host::collection_>(context_, this);
//
// binds each callback to whichever of the object itself, its commands_ and
// its collection_ has a member function of that name. Every callback must
// be found in exactly one of them; none, or two, fails the build.
//
// Checking `host`. If the object's class declares
//   static T& FromHost(void* host, const char* callback)
// the trampolines reach the object through it (with the callback's name),
// e.g. to check the value the driver passed; otherwise `host` is cast back.
//
// BindCallbacks sets context.host to the object and the twelve callback
// fields; it touches no setting.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "pbxdriver.h"

namespace pbxdriver {

// The adapter's trampolines. A class whose callback member functions (or
// FromHost) are private grants it access: friend class pbxdriver::CallbackAccess;
class CallbackAccess {
  enum class Id {
    kGetSignOnText1,
    kGetSignOnText2,
    kFetchRequest,
    kRequeueRequest,
    kFinishRequest,
    kSetRequestResult,
    kReadByte,
    kWriteBytes,
    kStopRequested,
    kStoreCallRecord,
    kLog,
    kSetWaiting,
    kCount,
  };

  // The object `host` points to.
  template <class Owner>
  static Owner& Reach(void* host, const char* callback) {
    if constexpr (requires {
                    { Owner::FromHost(host, callback) } -> std::same_as<Owner&>;
                  }) {
      return Owner::FromHost(host, callback);
    } else {
      (void)callback;
      return *static_cast<Owner*>(host);
    }
  }

  // The object a callback bound to `Part` runs on: the owner itself
  // (Part nullptr) or its member object.
  template <class Owner, auto Part>
  static auto& Target(void* host, const char* callback) {
    Owner& owner = Reach<Owner>(host, callback);
    if constexpr (std::is_null_pointer_v<decltype(Part)>) {
      return owner;
    } else {
      return owner.*Part;
    }
  }
  template <class Owner, auto Part>
  using TargetType = std::remove_reference_t<decltype(Target<Owner, Part>(nullptr, nullptr))>;

  // Whether T has the member function for callback `id`.
  template <Id id, class T>
  static constexpr bool Has() {
    if constexpr (id == Id::kGetSignOnText1) {
      return requires(T& t, char* b, int n) {
        { t.GetSignOnText1(b, n) } -> std::same_as<void>;
      };
    } else if constexpr (id == Id::kGetSignOnText2) {
      return requires(T& t, char* b, int n) {
        { t.GetSignOnText2(b, n) } -> std::same_as<void>;
      };
    } else if constexpr (id == Id::kFetchRequest) {
      return requires(T& t, CommandRequest* r) {
        { t.FetchRequest(r) } -> std::same_as<int>;
      };
    } else if constexpr (id == Id::kRequeueRequest) {
      return requires(T& t, CommandRequest* r) {
        { t.RequeueRequest(r) } -> std::same_as<void>;
      };
    } else if constexpr (id == Id::kFinishRequest) {
      return requires(T& t, CommandRequest* r) {
        { t.FinishRequest(r) } -> std::same_as<void>;
      };
    } else if constexpr (id == Id::kSetRequestResult) {
      return requires(T& t, const char* code, CommandRequest* r) {
        { t.SetRequestResult(code, r) } -> std::same_as<void>;
      };
    } else if constexpr (id == Id::kReadByte) {
      return requires(T& t, unsigned char* b) {
        { t.ReadByte(b) } -> std::same_as<int>;
      };
    } else if constexpr (id == Id::kWriteBytes) {
      return requires(T& t, const unsigned char* b, int n) {
        { t.WriteBytes(b, n) } -> std::same_as<void>;
      };
    } else if constexpr (id == Id::kStopRequested) {
      return requires(T& t) {
        { t.StopRequested() } -> std::same_as<int>;
      };
    } else if constexpr (id == Id::kStoreCallRecord) {
      return requires(T& t, const Timestamp* s, const TimeSpan* d, const char* x, int n) {
        { t.StoreCallRecord(n, s, s, d, x, n, n, n, x) } -> std::same_as<void>;
      };
    } else if constexpr (id == Id::kLog) {
      return requires(T& t, const Timestamp* time, const char* text) {
        { t.Log(time, text) } -> std::same_as<void>;
      };
    } else {
      static_assert(id == Id::kSetWaiting);
      return requires(T& t, int w) {
        { t.SetWaiting(w) } -> std::same_as<void>;
      };
    }
  }

  // --- The trampolines: exactly the typedefs' arguments ----------------------

  template <class O, auto P>
  static void PBX_CALLBACK GetSignOnText1(void* host, char* buffer, int capacity) {
    Target<O, P>(host, "GetSignOnText1").GetSignOnText1(buffer, capacity);
  }
  template <class O, auto P>
  static void PBX_CALLBACK GetSignOnText2(void* host, char* buffer, int capacity) {
    Target<O, P>(host, "GetSignOnText2").GetSignOnText2(buffer, capacity);
  }
  template <class O, auto P>
  static int PBX_CALLBACK FetchRequest(void* host, CommandRequest* request) {
    return Target<O, P>(host, "FetchRequest").FetchRequest(request);
  }
  template <class O, auto P>
  static void PBX_CALLBACK RequeueRequest(void* host, CommandRequest* request) {
    Target<O, P>(host, "RequeueRequest").RequeueRequest(request);
  }
  template <class O, auto P>
  static void PBX_CALLBACK FinishRequest(void* host, CommandRequest* request) {
    Target<O, P>(host, "FinishRequest").FinishRequest(request);
  }
  template <class O, auto P>
  static void PBX_CALLBACK SetRequestResult(void* host, const char* code,
                                            CommandRequest* request) {
    Target<O, P>(host, "SetRequestResult").SetRequestResult(code, request);
  }
  template <class O, auto P>
  static int PBX_CALLBACK ReadByte(void* host, unsigned char* byte) {
    return Target<O, P>(host, "ReadByte").ReadByte(byte);
  }
  template <class O, auto P>
  static void PBX_CALLBACK WriteBytes(void* host, const unsigned char* bytes, int length) {
    Target<O, P>(host, "WriteBytes").WriteBytes(bytes, length);
  }
  template <class O, auto P>
  static int PBX_CALLBACK StopRequested(void* host) {
    return Target<O, P>(host, "StopRequested").StopRequested();
  }
  template <class O, auto P>
  static void PBX_CALLBACK StoreCallRecord(void* host, int kind, const Timestamp* start_date,
                                           const Timestamp* start_time, const TimeSpan* duration,
                                           const char* extension, int pulses, int zero1,
                                           int zero2, const char* dialled_number) {
    Target<O, P>(host, "StoreCallRecord")
        .StoreCallRecord(kind, start_date, start_time, duration, extension, pulses, zero1, zero2,
                         dialled_number);
  }
  template <class O, auto P>
  static void PBX_CALLBACK Log(void* host, const Timestamp* time, const char* text) {
    Target<O, P>(host, "Log").Log(time, text);
  }
  template <class O, auto P>
  static void PBX_CALLBACK SetWaiting(void* host, int waiting) {
    Target<O, P>(host, "SetWaiting").SetWaiting(waiting);
  }

  // Stores the trampoline of callback `id` on (O, P) in its field.
  template <Id id, class O, auto P>
  static void Store(DriverContext& c) {
    if constexpr (id == Id::kGetSignOnText1) c.GetSignOnText1 = &GetSignOnText1<O, P>;
    if constexpr (id == Id::kGetSignOnText2) c.GetSignOnText2 = &GetSignOnText2<O, P>;
    if constexpr (id == Id::kFetchRequest) c.FetchRequest = &FetchRequest<O, P>;
    if constexpr (id == Id::kRequeueRequest) c.RequeueRequest = &RequeueRequest<O, P>;
    if constexpr (id == Id::kFinishRequest) c.FinishRequest = &FinishRequest<O, P>;
    if constexpr (id == Id::kSetRequestResult) c.SetRequestResult = &SetRequestResult<O, P>;
    if constexpr (id == Id::kReadByte) c.ReadByte = &ReadByte<O, P>;
    if constexpr (id == Id::kWriteBytes) c.WriteBytes = &WriteBytes<O, P>;
    if constexpr (id == Id::kStopRequested) c.StopRequested = &StopRequested<O, P>;
    if constexpr (id == Id::kStoreCallRecord) c.StoreCallRecord = &StoreCallRecord<O, P>;
    if constexpr (id == Id::kLog) c.Log = &Log<O, P>;
    if constexpr (id == Id::kSetWaiting) c.SetWaiting = &SetWaiting<O, P>;
  }

  template <Id id, class O, auto P>
  static void StoreIfHas(DriverContext& c) {
    if constexpr (Has<id, TargetType<O, P>>()) Store<id, O, P>(c);
  }

  template <Id id, class O, auto... Parts>
  static void BindOne(DriverContext& c) {
    constexpr int found = (Has<id, TargetType<O, nullptr>>() ? 1 : 0) +
                          ((Has<id, TargetType<O, Parts>>() ? 1 : 0) + ... + 0);
    static_assert(found == 1,
                  "each callback needs a member function of its name, with its arguments and "
                  "result, in exactly one of the object and its parts (see the Id above)");
    StoreIfHas<id, O, nullptr>(c);
    (StoreIfHas<id, O, Parts>(c), ...);
  }

  template <class O, auto... Parts, int... ids>
  static void BindAll(DriverContext& c, std::integer_sequence<int, ids...>) {
    (BindOne<static_cast<Id>(ids), O, Parts...>(c), ...);
  }

  template <auto... Parts, class Owner>
  friend void BindCallbacks(DriverContext& context, Owner* object);
};

// Points context.host at `object` and fills the twelve callbacks from the
// member functions of `object` and of its member objects `Parts` (pointers
// to data members of Owner), as described at the top.
template <auto... Parts, class Owner>
void BindCallbacks(DriverContext& context, Owner* object) {
  static_assert((std::is_member_object_pointer_v<decltype(Parts)> && ...),
                "parts are pointers to member objects: &Owner::member_");
  context.host = object;
  CallbackAccess::BindAll<Owner, Parts...>(
      context, std::make_integer_sequence<int, static_cast<int>(CallbackAccess::Id::kCount)>());
}

}  // namespace pbxdriver
