/* The bus methods of the object "domain_filter" and their request parsers,
 * visible so the unit tests can call them without a bus. */
#ifndef DF_DOMAIN_FILTER_UBUS_H
#define DF_DOMAIN_FILTER_UBUS_H

#include "filter.h"

struct domain_req;
struct mac_req;
struct ip_req;

int domain_filter_deal(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int mac_filter_deal(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int ip_filter_deal(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int ip_filter_dev_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int ip_filter_rule_reload(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);
/* reading alone: what the list's "get" answers, paged by start and count */
int domain_filter_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int mac_filter_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int ip_filter_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg);

/* Fill a request from the parsed table of one entry (slots in the order of
 * the method's policy): 0, or UBUS_STATUS_INVALID_ARGUMENT after a log line. */
int domain_req_parse(struct blob_attr **tb, struct domain_req *req);
int mac_req_parse(struct blob_attr **tb, struct mac_req *req);
int ip_req_parse(struct blob_attr **tb, struct ip_req *req);

#endif
