"""Made-up credentials of the cloud backend tests."""

AZURE_KEY = "c2VjcmV0LWtleS12YWx1ZQ=="


def azure_connection(blob=None, file=None, key=AZURE_KEY):
    """A connection string of account "acct" whose services are at the given endpoints."""
    text = f"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey={key};"
    if blob:
        text += f"BlobEndpoint={blob};"
    if file:
        text += f"FileEndpoint={file};"
    return text + "EndpointSuffix=core.windows.net"
