"""Made-up credentials of the cloud backend tests."""

AZURE_KEY = "c2VjcmV0LWtleS12YWx1ZQ=="
AZURE_CONNECTION = (f"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey={AZURE_KEY};"
                    "EndpointSuffix=core.windows.net")
