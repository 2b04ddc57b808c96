/* Stands in for a board's own OP-TEE client library in a host test of a board build: the
 * same calls, none of them reaching a TEE. It is not the project's simulated layer. */
#include "tee_client_api.h"

TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context)
{
    (void)name;
    (void)context;
    return TEEC_ERROR_NOT_SUPPORTED;
}

void TEEC_FinalizeContext(TEEC_Context *context)
{
    (void)context;
}

TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                             const TEEC_UUID *destination, uint32_t connectionMethod,
                             const void *connectionData, TEEC_Operation *operation,
                             uint32_t *returnOrigin)
{
    (void)context;
    (void)session;
    (void)destination;
    (void)connectionMethod;
    (void)connectionData;
    (void)operation;
    (void)returnOrigin;
    return TEEC_ERROR_NOT_SUPPORTED;
}

void TEEC_CloseSession(TEEC_Session *session)
{
    (void)session;
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                               TEEC_Operation *operation, uint32_t *returnOrigin)
{
    (void)session;
    (void)commandID;
    (void)operation;
    (void)returnOrigin;
    return TEEC_ERROR_NOT_SUPPORTED;
}
