#pragma once
// The API description under "/swagger/*any": "doc.json" is the Swagger 2.0
// document of the service, "index.html" the viewer's page, and the viewer's
// static files go by their own names. Every other name answers 404.
//
//   router.Get("/swagger/*any", swagger::Handler());

#include "http/request_context.hpp"

namespace swagger {

http::HandlerFunc Handler();

}  // namespace swagger
