<?xml version="1.0" encoding="UTF-8"?>
<!-- Shows credits.xml as a table where a browser still applies XSLT; the page itself renders the
     same table in script (commondialog.js), since browsers are dropping XSLT. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/credits">
    <html>
      <head><title>Credits</title></head>
      <body>
        <h1>Credits</h1>
        <table class="credits">
          <tr><th>Library</th><th>Version</th><th>Licence</th><th>Files</th></tr>
          <xsl:for-each select="library">
            <tr>
              <td><a href="{@url}"><xsl:value-of select="@name"/></a></td>
              <td><xsl:value-of select="@version"/></td>
              <td><xsl:value-of select="@license"/></td>
              <td>
                <xsl:for-each select="file">
                  <div><xsl:value-of select="substring-after(@path, 'static/')"/></div>
                </xsl:for-each>
              </td>
            </tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
