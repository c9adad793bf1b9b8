// What a call raises, as a short text: "nothing", "exit S MESSAGE",
// "bad_alloc", "cancelled", "exception WHAT" or "int K".
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <string>

#include "state/failure.h"

namespace korva {

inline std::string raised(const std::function<void()>& call) {
  try {
    call();
    return "nothing";
  } catch (const Exit& e) {
    return "exit " + std::to_string(e.status) + " " + e.message;
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const std::exception& e) {
    return std::string("exception ") + e.what();
  } catch (int k) {
    return "int " + std::to_string(k);
  }
}

}  // namespace korva
