#pragma once
// A node combined with a query and a result interface. With the JSON
// result interface GET renders the node; with the JSON query interface POST
// parses the body and hands it to Query. A raw marker leaves the method to
// the base node, which refuses it.

#include <type_traits>

#include "webapi/json/JsonBody.h"
#include "webapi/json/JsonResponse.h"
#include "webapi/nodes/Node.h"

namespace WebApi {

template <class N, class Q, class R>
class NodeHandler : public N, public Q, public R {
public:
    static constexpr bool kJsonQuery = std::is_base_of_v<NodeJsonQuery, Q>;
    static constexpr bool kJsonResult = std::is_base_of_v<NodeJsonResult, R>;

    void Get(Response& response) override {
        if constexpr (kJsonResult)
            Respond(*this, response);
        else
            N::Get(response);
    }

    Response Post(const RequestBody& body, const char* contentType) override {
        if constexpr (kJsonQuery)
            return ParseJsonBody(*this, body, contentType);
        else
            return N::Post(body, contentType);
    }
};

// Computed nodes of the information and command branches.
class NodeDynamic : public Node {};
using NodeDynamic_JsonQuery = NodeHandler<Node, NodeJsonQuery, NodeRawResult>;
using NodeDynamic_JsonResult = NodeHandler<Node, NodeRawQuery, NodeJsonResult>;
using NodeDynamic_JsonQueryAndResult = NodeHandler<Node, NodeJsonQuery, NodeJsonResult>;

// A command: POST runs Execute; every other method is refused.
class NodeCommand : public Node {
public:
    virtual Response Execute() = 0;
    Response Post(const RequestBody&, const char*) override { return Execute(); }
};

}  // namespace WebApi
